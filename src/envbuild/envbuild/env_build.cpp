/*
 * Bootstraps a root with debootstrap in a private staging directory, moves it to its final path,
 * then has it configured and registered. The constructor drives this: the refusals of pre_build
 * come first, then build, then updata_config, and an exception from the last two leads to
 * discard_unfinished before it travels on. The registry entry tells a finished root from remains:
 * discard_unfinished spares a path that has one. A Shadow release branches off early, is
 * registered at once and ends by ProcessExit.
 */
#include "envbuild/envbuild/env_build.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/fs/fd.h"
#include "common/fs/mount_point.h"
#include "common/fs/path_text.h"
#include "common/fs/private_dir.h"
#include "common/fs/remove_tree.h"
#include "common/json/json.h"
#include "common/process/debian_name.h"
#include "common/process/run.h"
#include "common/utils/environment_registry.h"
#include "envbuild/release/shadow.h"

namespace velm {
namespace {

// The packages a loongarch64 e7u1 root takes in place of the three compiler runtimes.
constexpr std::array<const char*, 3> kLoongDropped{"gcc-10-base", "gcc-9-base", "libgcc-s1"};
constexpr std::array<const char*, 11> kLoongAdded{
    "libsodium23",    "libcurl4",          "libaudio2",    "libminizip1",
    "libxslt1.1",     "libwebpdemux2",     "libglu1-mesa", "libqt5opengl5",
    "libxcb-damage0", "libxcb-composite0", "libxklavier16"};

std::string machine_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

std::optional<std::string> debian_arch(const std::string& machine) {
  for (const auto& [name, arch] : HostMessage::ARCH) {
    if (name == machine) return std::string(arch);
  }
  return std::nullopt;
}

// The nearest existing directory at or above `path`: what a new root's space is taken from.
std::filesystem::path existing_ancestor(const std::filesystem::path& path) {
  // With only /srv present, /srv/a/b climbs to /srv/a and then /srv. The has_relative_path test
  // ends the climb at the root directory, whose parent is itself; a bare relative name ends as the
  // empty path, returned as ".".
  std::filesystem::path p = path;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0 && p.has_relative_path()) p = p.parent_path();
  return p.empty() ? std::filesystem::path(".") : p;
}

// The Debian packages of the keyrings that the releases name.
constexpr std::array<std::pair<const char*, const char*>, 2> kKeyringPackages{{
    {"/usr/share/keyrings/debian-archive-keyring.gpg", "debian-archive-keyring"},
    {"/usr/share/keyrings/ubuntu-archive-keyring.gpg", "ubuntu-keyring"},
}};

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

}  // namespace

EnvBuild::EnvBuild(const std::string& env_name, bool chroot_flag)
    : GlobalSingleton(LOCK_FILE), BaseRelease(env_name), env(env_name), chroot(chroot_flag) {
  path = get_save_path("velm-" + env);
  log = std::make_unique<Log>(LOG_FILE);
  // A shadow environment skips the mirrors, the space check and debootstrap. The throw leaves the
  // constructor, so no EnvBuild object results, while the bases and members made so far are still
  // destroyed.
  if (auto* shadow = dynamic_cast<Shadow*>(release.get())) {
    shadow->build(path);
    register_environment(env, path, log.get());
    throw ProcessExit{0};
  }
  // pre_build dereferences mirrors, so an absent value must end the build here.
  mirrors = release->get_build_mirrors();
  if (!mirrors) {
    throw VelmError(RELEASE_CONFIG_NOT_EXIST, *log,
                    release->parameter_file() + " 中没有软件源 (MIRRORS)");
  }
  user_config.assign(USER_CONFIG.begin(), USER_CONFIG.end());
  scripts.assign(SCRIPTS.begin(), SCRIPTS.end());
  machine_ = machine_name();
  pre_build();
  try {
    build();
    updata_config();
  } catch (...) {
    // A root that is not registered is of no use and would stop every later build.
    try {
      // A cleanup error is caught and logged on its own, so that the rethrow below still carries
      // the build's first failure.
      discard_unfinished();
    } catch (const std::exception& e) {
      log->error(std::string("未完成的根目录无法删除: ") + e.what());
    }
    throw;
  }
}

void EnvBuild::pre_build() {
  if (!avaliable_space(existing_ancestor(path))) {
    throw VelmError(INSUFFICIENT_SPACE, *log, "存储空间不足");
  }
  std::optional<std::string> registered;
  try {
    registered = get_release_path(env);
  } catch (const ConfigFileError& e) {
    throw VelmError(CONFIG_FILE_ERROR, *log,
                    std::string(CONFIG_FILE_ERROR.message) + ": " + e.what());
  }
  // An empty registered path counts as not registered, the same test as in discard_unfinished.
  if (registered && !registered->empty()) {
    throw VelmError(ALREADY_EXISTS, *log, "基础环境已存在");
  }
  // Tested before the leftovers are removed, so a build refused for the network leaves them on the
  // disk.
  if (!check_website_port_connectivity(*mirrors)) {
    throw VelmError(NETWORK_ERROR, *log, "网络连接失败");
  }
  // Under the build marker: no other build is making them.
  discard_unfinished();
}

std::string EnvBuild::staging_path() const {
  // A sibling of the final path: /srv/velm-e7u1 gives /srv/.velm-build-e7u1. The later rename
  // needs both on one filesystem. The "/" case keeps the result from starting with two slashes.
  const std::string dir = files::dirname(path);
  return (dir == "/" ? "" : dir) + "/.velm-build-" + env;
}

void EnvBuild::discard_unfinished() {
  std::vector<std::string> doomed{staging_path()};
  // A registered root must survive even a failed build: config_steps registers before the archives
  // are cleaned, so an error in that last step arrives here with the entry already made.
  if (auto registered = get_release_path(env); !registered || registered->empty()) {
    doomed.push_back(path);
  }
  for (const std::string& dir : doomed) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) continue;
    // debootstrap mounts /proc, /sys and more inside; a stopped one may leave them.
    const std::string below = dir + "/";
    // Read afresh for each directory and walked backwards, so that a mount listed after the one
    // holding it is detached first. MNT_DETACH takes even a busy mount out of the tree at once.
    const auto mounts = files::mount_points();
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
      // The slash in below keeps a sibling such as /srv/.velm-build-e7u10 from matching
      // /srv/.velm-build-e7u1.
      if (it->starts_with(below) || *it == dir) ::umount2(it->c_str(), MNT_DETACH);
    }
    files::Fd parent(::open(files::dirname(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) files::throw_errno("cannot open " + files::dirname(dir));
    const files::Removal removal =
        files::remove_tree(parent.get(), std::filesystem::path(dir).filename());
    if (!removal.complete()) {
      // EBUSY stands in when the entry left behind carries no error number.
      const auto& first = removal.left.front();
      files::throw_errno(first.error ? first.error : EBUSY, "cannot remove " + first.path);
    }
    log->info("已删除未完成的构建留下的根目录 " + dir);
  }
}

void EnvBuild::build() {
  const std::string staging = staging_path();
  // One level below staging: the mode of the root itself changes while packages are unpacked, but
  // the private directory above it keeps other users out.
  const std::string target = staging + "/" + std::filesystem::path(path).filename().string();
  const auto argv = debootstrap_argv(machine_, env, *release, target, *log);
  check_keyring(*release, *log);
  // The configuration's names and source lines are judged before anything is fetched.
  config_steps(machine_, env, *release, *log);
  files::make_private_dir(staging);
  int status;
  if (!chroot) {
    // Whole lines: the job service follows the build by these console lines.
    status = run_command_realtime(argv, log.get(), nullptr, {}, /*whole_lines=*/true);
  } else {
    status = process::run(argv, {.input = ""}).status;
  }
  if (status != 0) throw VelmError(BUILD_INSTALL_ERROR, *log, "构建失败");
  // The first package's "./" gave the root its own mode.
  files::make_private_dir(target);
  // RENAME_NOREPLACE makes the move fail when something stands at path, where a plain rename would
  // replace an empty directory. The move comes before the configuration steps, which work on path.
  if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    throw VelmError(BUILD_INSTALL_ERROR, *log,
                    "无法把构建的根目录放到 " + path + ": " + std::strerror(errno));
  }
  ::rmdir(staging.c_str());
}

void EnvBuild::check_keyring(const BaseRelease& release, Logger& log) {
  const auto keyring = release.get_build_keyring();
  struct stat st {};
  // A release without a keyring passes, and debootstrap_argv then adds no --keyring option.
  if (!keyring || ::stat(keyring->c_str(), &st) == 0) return;
  std::string package = "提供它的软件包";
  for (const auto& [file, name] : kKeyringPackages) {
    if (*keyring == file) package = std::string(name) + " (apt-get install " + name + ")";
  }
  throw VelmError(BUILD_INSTALL_ERROR, log,
                  "校验软件包签名的密钥环 " + *keyring + " 不存在, 请先安装 " + package);
}

std::vector<std::string> EnvBuild::debootstrap_argv(const std::string& machine,
                                                    const std::string& env,
                                                    const BaseRelease& release,
                                                    const std::string& path, Logger& log) {
  const auto arch = debian_arch(machine);
  if (!arch) throw VelmError(UNSUPPORTED_ARCH, log, "不支持的架构");
  auto includes = release.get_build_includes();
  if (!includes) throw JsonTypeError("INCLUDES of " + release.parameter_file() + " is null");
  if (machine == "loongarch64" && env == "e7u1") {
    for (const char* name : kLoongDropped) {
      if (auto it = std::find(includes->begin(), includes->end(), name); it != includes->end())
        includes->erase(it);
    }
    includes->insert(includes->end(), kLoongAdded.begin(), kLoongAdded.end());
  }
  for (auto& name : *includes) {
    // Done before the check, which must see the name that debootstrap gets: with arch amd64,
    // libfoo:$BUILD_ARCH becomes libfoo:amd64. The first occurrence in a name is replaced.
    if (auto at = name.find("$BUILD_ARCH"); at != std::string::npos) {
      name.replace(at, std::string("$BUILD_ARCH").size(), *arch);
    }
    if (!process::is_debian_package_reference(name)) {
      throw VelmError(BUILD_INSTALL_ERROR, log, "软件包名无效: " + name);
    }
  }
  const auto suite = release.get_build_suite();
  if (!suite) throw JsonTypeError("BUILD_SUITE of " + release.parameter_file() + " is null");
  const auto mirror = release.get_build_mirrors();
  if (!mirror) throw JsonTypeError("MIRRORS of " + release.parameter_file() + " is null");

  // Merged usr: an environment's container root links bin, lib and sbin into the root's usr, so
  // a root with its own /bin would start no program (its /bin/bash is not in usr/bin).
  std::vector<std::string> argv{"/usr/sbin/debootstrap", "--verbose", "--merged-usr",
                                "--variant=minbase", "--force-check-gpg"};
  if (auto keyring = release.get_build_keyring()) argv.push_back("--keyring=" + *keyring);
  argv.push_back("--arch=" + *arch);
  argv.push_back("--include=" + join(*includes, ","));
  argv.push_back("--components=" + release.get_build_components());
  // debootstrap takes these by position, after the options: suite, target directory, mirror.
  argv.insert(argv.end(), {*suite, path, *mirror});
  return argv;
}

}  // namespace velm
