/*
 * Chooses the container back-end for a job and assembles the overlay root it runs in. The public
 * constructor hands over to select_container, which builds every back-end, picks one by type and
 * keeps crun aside as the fallback for run_backend. Back-ends derive from the same class but use
 * the BackendTag constructor, which only stores the name and the log. create_container is the
 * shared assembly that they extend, and the static queries at the end supply directories,
 * variables, ids and names.
 */
#include "common/container/container.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "common/cgroup/crun_start.h"
#include "common/container/bwrap.h"
#include "common/container/chroot.h"
#include "common/container/crun.h"
#include "common/container/docker.h"
#include "common/dirs/base_dirs.h"
#include "common/dirs/share_dirs.h"
#include "common/errors/errors.h"
#include "common/process/run.h"
#include "common/text/printed.h"

namespace velm {

namespace fs = std::filesystem;

Container::Container(std::string base_, Logger& log_, bool chroot, bool isInstall) {
  select_container(std::move(base_), log_, chroot, isInstall);
}

// Does not call select_container. If it did, each back-end built there would build four more,
// without end.
Container::Container(BackendTag, std::string base_, Logger& log_)
    : base(std::move(base_)), log(&log_) {}

Container::~Container() = default;

void Container::select_container(std::string base_, Logger& log_, bool chroot, bool /*isInstall*/) {
  // All four at every construction: without crun, no job object can be built.
  std::unique_ptr<Container> docker = std::make_unique<Docker>(base_, log_);
  std::unique_ptr<Container> crun = std::make_unique<Crun>(base_, log_);
  std::unique_ptr<Container> bwrap = std::make_unique<Bwrap>(base_, log_);
  std::unique_ptr<Container> chroot_backend = std::make_unique<Chroot>(base_, log_);

  // The chroot flag wins over the configured type, which is not even read then.
  std::string type = chroot ? "chroot" : container_type();
  // Every type but chroot runs with crun: a host where it cannot is refused before anything
  // of the job is mounted or recorded.
  if (type != "chroot") CrunStart::require(log_);
  // Stays empty for a type that matches no branch. That is no error here: backend() throws for it
  // later, while run_backend() falls back to crun.
  std::unique_ptr<Container> selected;
  if (type == "chroot") {
    selected = std::move(chroot_backend);
  } else if (type == "crun") {
    selected = std::move(crun);
  } else if (type == "bwrap") {
    selected = std::move(bwrap);
  } else if (type == "docker") {
    selected = std::move(docker);
  }

  // Members change only from here on, after the back-ends are built and the layout is accepted, so
  // an exception from those steps leaves the earlier selection in place. The back-ends were given
  // base_ before, so it can be moved now.
  base = std::move(base_);
  log = &log_;
  container = std::move(selected);
  container_type_ = std::move(type);
  crun_ = std::move(crun);  // empty when crun is the selected one
  warned_ = false;
  log->info(fmt::format("当前生效容器类型: {}", container_type_));
}

Container& Container::backend() {
  // The null test has to come first, as an unknown type leaves no object to ask for its name.
  if (!container || container->backend_name() == "docker") {
    log->error(fmt::format("容器类型 {} 没有可用的后端", container_type_));
    throw VelmError(VelmErrors::CONTAINER_TYPE_ERROR);
  }
  return *container;
}

Container& Container::run_backend() {
  if (container && (container->backend_name() == "crun" || container->backend_name() == "chroot")) {
    return *container;
  }
  if (!warned_) {
    log->warning(fmt::format("容器类型 {} 不能运行应用，改用 crun", container_type_));
    warned_ = true;
  }
  // crun_ is set at this point: it is empty only when crun itself was selected, and that case
  // returned above.
  return *crun_;
}

// The order matters: the layer directories and links are made first, then the overlay is mounted
// over them, and the host link comes last because it points into the merged root.
void Container::create_container(const std::string& release, const std::string& /*package*/) {
  const std::string package_path = std::string(PACKAGE_SAVE_PATH) + base;
  const std::vector<std::string> base_dirs = get_base_dirs(release);
  // Checks the level first, so the list is not turned into text when nobody will see it.
  if (log->info_enabled()) log->info("base_dirs: " + text::printed(base_dirs));
  create_overlay_path(base_dirs, package_path);
  creat_container_rootfs_link(get_base_link_dirs(release), package_path);
  log->info("完成overlay目录创建");
  mount_overlay(base_dirs, package_path);
  log->info("完成overlay目录挂载");
  create_host_etc_symlink(package_path);
  log->info("完成宿主机etc符号链接创建");
}

std::string Container::exec(const std::string& /*package_path*/, const std::string& /*cmd*/,
                            const ExecOptions& /*options*/) {
  // Reached when exec is called on an object whose class does not override it, such as the facade.
  throw std::logic_error("the container facade runs nothing; use its back-end");
}

std::vector<std::string> Container::get_share_dirs() const { return ShareDirs(base).share_dirs(); }

std::vector<std::string> Container::get_base_dirs(const std::string& release_path) {
  return BaseDirs(release_path).base_dirs();
}

std::vector<std::string> Container::get_base_link_dirs(const std::string& release_path) {
  return BaseDirs(release_path).base_link_dirs();
}

EnvMap Container::get_environment(const std::optional<std::string>& release) {
  return Environment(release).envs;
}

uid_t Container::get_current_uid() { return ::getuid(); }

gid_t Container::get_current_gid() {
  const uid_t uid = ::getuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  // Left unfilled: the lookup writes only the little it needs, and zeroing the whole buffer
  // faulted in pages at every start.
  std::size_t size = 16384;
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  int err;
  // ERANGE means the entry did not fit, so the buffer doubles, 16384 to 32768 and so on, and the
  // lookup runs again. The old contents are not needed.
  while ((err = ::getpwuid_r(uid, &pw, buf.get(), size, &found)) == ERANGE) {
    size *= 2;
    buf = std::make_unique_for_overwrite<char[]>(size);
  }
  // Two different failures: a non-zero err is a failed lookup, while zero with no result means
  // that the user has no entry.
  if (err != 0) throw std::system_error(err, std::generic_category(), "getpwuid");
  if (!found) throw std::runtime_error(fmt::format("getpwuid(): uid not found: {}", uid));
  // The strings in pw point into buf, which ends with this method; the group id is a plain number
  // and can be returned.
  return pw.pw_gid;
}

std::string Container::get_crun_pid() {
  unsigned char b[16];
  for (std::size_t got = 0; got < sizeof b;) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from `got` until all 16 are filled.
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  // Keeps the low four bits and sets the high four to 4: 0xab becomes 0x4b, so the third group of
  // the text starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10: 0xff becomes 0xbf, so the fourth group
  // starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

void Container::create_host_etc_symlink(const std::string& package_path) {
  std::string host_dir;
  // Only these two environments get a link on the host. For any other the method logs and returns,
  // and the assembly still counts as done.
  if (base == "shadow" || base == "e7u1") {
    host_dir = std::string(BASE_VELM_PATH) + "/" + base + "/";
  } else {
    log->info(fmt::format("不支持的base类型: {}", base));
    return;
  }
  const std::string source = package_path + "/merge/etc";
  std::error_code ec;
  // An error from this check reads as "missing", and the creation that follows then reports the
  // real cause. It throws outside the try block below, so the failure reaches the caller of
  // create_container.
  if (!fs::exists(host_dir, ec)) {
    // Made by another process meanwhile is no error; a file in the way is.
    if (fs::create_directories(host_dir)) log->info(fmt::format("创建目标目录: {}", host_dir));
  }
  try {
    // host_dir is an existing directory by now, so ln puts the link inside it under the source's
    // last name, "etc"; -f replaces an earlier link. The arguments go as a list, so no quoting is
    // needed.
    const process::RunResult r = process::run({"ln", "-sf", source, host_dir});
    if (r.status == 0) {
      log->info(fmt::format("在宿主机上创建符号链接: {} -> {}", host_dir, source));
    } else {
      log->error(
          fmt::format("在宿主机上创建符号链接失败: {} -> {}: {}", host_dir, source, r.output));
    }
  } catch (const std::exception& e) {
    // A link that cannot be made is logged and does not stop the assembly, whether ln reports
    // failure or cannot be run.
    log->error(
        fmt::format("在宿主机上创建符号链接时发生异常: {} -> {}: {}", host_dir, source, e.what()));
  }
}

}  // namespace velm
