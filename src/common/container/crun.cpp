#include "common/container/crun.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "common/cgroup/crun_start.h"
#include "common/dirs/share_dirs.h"
#include "common/errors/errors.h"
#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/record_file.h"
#include "common/fs/remove_tree.h"
#include "common/process/helper_env.h"
#include "common/process/shell_quote.h"
#include "common/text/printed.h"

namespace velm {
namespace {

// Where a caller that is not root keeps the private configurations of CUPS runs.
constexpr const char* kUserPrivateConfigDir = "/tmp";
// velm.json's key for the application id of the outside VPN client, which installs without a
// pid namespace like "sdm" does.
constexpr const char* kVpnClientKey = "vpn-client-id";

const std::vector<std::string> kCapabilities = {
    "CAP_CHOWN",     "CAP_DAC_OVERRIDE",     "CAP_DAC_READ_SEARCH", "CAP_FSETID",     "CAP_FOWNER",
    "CAP_MKNOD",     "CAP_NET_RAW",          "CAP_SETGID",          "CAP_SETUID",     "CAP_SETFCAP",
    "CAP_SETPCAP",   "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT",      "CAP_SYS_ADMIN",  "CAP_KILL",
    "CAP_SYS_RAWIO", "CAP_NET_ADMIN",        "CAP_SYS_RESOURCE",    "CAP_SYS_PTRACE",
};

int capability_number(const std::string& name) {
  static const std::vector<std::pair<const char*, int>> table = {
      {"CAP_CHOWN", CAP_CHOWN},
      {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE},
      {"CAP_DAC_READ_SEARCH", CAP_DAC_READ_SEARCH},
      {"CAP_FOWNER", CAP_FOWNER},
      {"CAP_FSETID", CAP_FSETID},
      {"CAP_KILL", CAP_KILL},
      {"CAP_SETGID", CAP_SETGID},
      {"CAP_SETUID", CAP_SETUID},
      {"CAP_SETPCAP", CAP_SETPCAP},
      {"CAP_LINUX_IMMUTABLE", CAP_LINUX_IMMUTABLE},
      {"CAP_NET_BIND_SERVICE", CAP_NET_BIND_SERVICE},
      {"CAP_NET_BROADCAST", CAP_NET_BROADCAST},
      {"CAP_NET_ADMIN", CAP_NET_ADMIN},
      {"CAP_NET_RAW", CAP_NET_RAW},
      {"CAP_IPC_LOCK", CAP_IPC_LOCK},
      {"CAP_IPC_OWNER", CAP_IPC_OWNER},
      {"CAP_SYS_MODULE", CAP_SYS_MODULE},
      {"CAP_SYS_RAWIO", CAP_SYS_RAWIO},
      {"CAP_SYS_CHROOT", CAP_SYS_CHROOT},
      {"CAP_SYS_PTRACE", CAP_SYS_PTRACE},
      {"CAP_SYS_PACCT", CAP_SYS_PACCT},
      {"CAP_SYS_ADMIN", CAP_SYS_ADMIN},
      {"CAP_SYS_BOOT", CAP_SYS_BOOT},
      {"CAP_SYS_NICE", CAP_SYS_NICE},
      {"CAP_SYS_RESOURCE", CAP_SYS_RESOURCE},
      {"CAP_SYS_TIME", CAP_SYS_TIME},
      {"CAP_SYS_TTY_CONFIG", CAP_SYS_TTY_CONFIG},
      {"CAP_MKNOD", CAP_MKNOD},
      {"CAP_LEASE", CAP_LEASE},
      {"CAP_AUDIT_WRITE", CAP_AUDIT_WRITE},
      {"CAP_AUDIT_CONTROL", CAP_AUDIT_CONTROL},
      {"CAP_SETFCAP", CAP_SETFCAP},
  };
  for (const auto& [n, number] : table) {
    if (name == n) return number;
  }
  return -1;
}

bool in_run_list(const std::vector<std::string>& list, const std::optional<std::string>& name) {
  if (!name) return false;
  for (const auto& entry : list) {
    if (entry == *name) return true;
  }
  return false;
}

// The run list: an array of texts, or nothing at all.
std::vector<std::string> read_run_list(const char* path) {
  const Json value = ConfigManager::get_config_json(path);
  std::vector<std::string> list;
  if (!value.is_array()) return list;
  for (const auto& item : value) {
    if (!item.is_string()) return {};
    list.push_back(item.get<std::string>());
  }
  return list;
}

// The configuration of a root run lies in a directory that only root can write and that no
// container mounts: inside the container's root, or in a shared /tmp or /run, a root process of
// the environment could rewrite it and so decide what crun does on the host (a hook runs there).
// It is a file without a name, one per run: under a name per bundle, two runs of one environment
// at the same time read each other's. crun reads it through the descriptor (read-only here, and
// closed by crun before the program starts), and nothing is left to remove. Where the file system
// has no unnamed files, a fresh name is removed at once.
files::Fd write_root_config(const Json& members) {
  const files::Fd dir = files::private_directory(Crun::CONFIG_DIR);
  const std::string shown = std::string("cannot write a configuration in ") + Crun::CONFIG_DIR;
  files::Fd fd(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd && (errno == EOPNOTSUPP || errno == EISDIR)) {
    const std::string name = "run-" + Container::get_crun_pid() + ".json";
    fd = files::Fd(::openat(dir.get(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd && ::unlinkat(dir.get(), name.c_str(), 0) != 0) files::throw_errno(shown);
  }
  if (!fd) files::throw_errno(shown);
  files::write_all(fd.get(), json_dumps(members), shown);
  files::Fd read_only(
      ::open(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!read_only) files::throw_errno(shown);
  return read_only;
}

// A caller that is not root runs crun as itself and keeps the configuration in the bundle.
void write_bundle_config(const std::string& package_path, const Json& members) {
  files::Fd dir(::open(package_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) files::throw_errno("cannot open the bundle " + package_path);
  struct stat like {};
  like.st_uid = ::geteuid();
  like.st_gid = ::getegid();
  like.st_mode = 0644;
  files::replace_file(dir.get(), "config.json", json_dumps(members), &like, false,
                      package_path + "/config.json");
}

void check_private_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw std::invalid_argument("not a file name for a private configuration: " + name);
  }
}

// A CUPS run hands the program descriptors 3 to 6 as the caller has them: the configuration's
// own descriptor stays above them, also when the caller had them closed.
files::Fd above_cups_fds(files::Fd fd) {
  constexpr int kCupsLastFd = 6;
  if (fd.get() > kCupsLastFd) return fd;
  files::Fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kCupsLastFd + 1));
  if (!moved)
    files::throw_errno(std::string("cannot write a configuration in ") + Crun::CONFIG_DIR);
  return moved;
}

// The private file of another caller's CUPS run, in /tmp: whatever stands at the name goes,
// unfollowed, and the file is made afresh for this run alone.
void write_private_config(const std::string& name, const Json& members) {
  const std::string dir_path = kUserPrivateConfigDir;
  files::Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) files::throw_errno("cannot open " + dir_path);
  const std::string shown = dir_path + "/" + name;
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    if (errno != EISDIR || !files::remove_tree(dir.get(), name).complete()) {
      files::throw_errno("cannot clear " + shown);
    }
  }
  files::Fd fd(::openat(dir.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) files::throw_errno("cannot create " + shown);
  files::write_all(fd.get(), json_dumps(members), "cannot write " + shown);
  if (::close(fd.release()) != 0) files::throw_errno("cannot write " + shown);
}

// A caller that is not root: their ids and variables, their argument vector as it stands, every
// capability set empty and noNewPrivileges, whatever root's run would have had.
void confine_to_user(Json& process, const RunUser& user, bool terminal) {
  process["args"] = user.args;
  Json sets = json_object(4);
  for (const char* set : {"ambient", "bounding", "effective", "permitted"})
    sets[set] = Json::array();
  process["capabilities"] = std::move(sets);
  process["cwd"] = user.cwd;
  std::vector<std::string> env;
  for (const auto& entry : process["env"].get<std::vector<std::string>>()) {
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [set, value] : user.env) replaced = replaced || set == name;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : user.env) env.push_back(name + "=" + value);
  process["env"] = std::move(env);
  Json who = json_object(3);
  who["uid"] = user.uid;
  who["gid"] = user.gid;
  if (!user.groups.empty()) who["additionalGids"] = user.groups;
  process["user"] = std::move(who);
  process["noNewPrivileges"] = true;
  process["terminal"] = terminal;
}

}  // namespace

std::string Crun::config_path(const std::string& package_path) const {
  if (::geteuid() != 0) return package_path + "/config.json";
  return config_fd_ ? fmt::format("/proc/self/fd/{}", config_fd_.get()) : std::string();
}

namespace {

// Whether the bounding set holds a capability, asked once per process: a configuration asks
// for every capability twice, and velm never drops one from its bounding set.
bool in_bounding_set(int number) {
  static std::array<std::atomic<signed char>, 64> known{};
  if (number < 0 || number >= static_cast<int>(known.size())) return false;
  signed char held = known[number].load(std::memory_order_relaxed);
  if (held == 0) {
    held = ::prctl(PR_CAPBSET_READ, number, 0, 0, 0) == 1 ? 1 : -1;
    known[number].store(held, std::memory_order_relaxed);
  }
  return held > 0;
}

}  // namespace

std::vector<std::string> bounded_capabilities(const std::vector<std::string>& wanted,
                                              std::vector<std::string>* left_out) {
  std::vector<std::string> held;
  for (const auto& name : wanted) {
    if (in_bounding_set(capability_number(name))) {
      held.push_back(name);
    } else if (left_out) {
      left_out->push_back(name);
    }
  }
  return held;
}

Crun::Crun(std::string base_, Logger& log_)
    : Container(BackendTag{}, std::move(base_), log_), capabilities(kCapabilities) {
  if (!container_installed("crun")) {
    log->error(VelmErrors::CONTAINER_NOT_INSTALL.message);
    throw VelmError(VelmErrors::CONTAINER_NOT_INSTALL);
  }
  white_list = read_run_list(WHITELIST_RUN_FILE);
  cmd = CrunStart::host().program + " run --bundle {}";
}

void Crun::create_container(const std::string& base_env, const std::string& package) {
  Container::create_container(base_env, package);
}

void Crun::build_linux(bool install, const std::optional<std::string>& white_container_name) {
  linux = json_object(6);
  std::vector<std::string> left_out;
  const std::vector<std::string> caps = bounded_capabilities(capabilities, &left_out);
  linux["capabilities"] = caps;
  linux["rootfsPropagation"] = "shared";
  // Printing the configuration costs more than building it; a run logging warnings skips it.
  const bool logged = log->info_enabled();
  if (logged) log->detail("crun capabilities : " + text::printed(caps));
  if (logged && !left_out.empty()) {
    log->detail("crun capabilities 不在边界集中，已略去 : " + text::printed(left_out));
  }
  linux["gidMappings"] = Json::array({build_gid_mappings()});
  if (logged) log->detail("crun gidMappings : " + text::printed(linux["gidMappings"]));
  linux["uidMappings"] = Json::array({build_uid_mappings()});
  if (logged) log->detail("crun uidMappings : " + text::printed(linux["uidMappings"]));
  linux["namespaces"] = build_namespaces(install, white_container_name);
  if (logged) log->detail("crun namespaces : " + text::printed(linux["namespaces"]));
}

Json Crun::build_namespaces(bool install, const std::optional<std::string>& white_container_name) {
  Json namespaces = Json::array({{{"type", "mount"}}, {{"type", "uts"}}});
  if (!install) return namespaces;
  const std::optional<std::string> vpn = get_config_text(VELM_JSON, kVpnClientKey);
  if (white_container_name && (*white_container_name == "sdm" || white_container_name == vpn)) {
    return namespaces;
  }
  namespaces.push_back({{"type", "pid"}});
  return namespaces;
}

Json Crun::build_gid_mappings() {
  const uid_t uid = get_current_uid();
  const gid_t gid = get_current_gid();
  return {{"containerID", gid}, {"hostID", gid}, {"size", uid == 0 ? 65536 : 1}};
}

Json Crun::build_uid_mappings() {
  const uid_t uid = get_current_uid();
  return {{"containerID", uid}, {"hostID", uid}, {"size", uid == 0 ? 65536 : 1}};
}

void Crun::build_base_dirs(const std::string& package_path) {
  for (const auto& dir : get_base_dirs(package_path)) {
    const auto slash = dir.rfind('/');
    mounts.push_back(MountEntry{"/" + dir.substr(slash == std::string::npos ? 0 : slash + 1),
                                {"rw", "rbind", "rprivate"},
                                dir,
                                "bind"});
  }
}

void Crun::build_mounts(const std::string& package_path, bool install) {
  mounts = Json::array();
  build_base_dirs(package_path);
  for (const MountEntry& entry : ShareDirs(base).get_bind_dirs(install)) mounts.push_back(entry);
}

void Crun::build_process(const std::string& crun_cmd, const std::optional<std::string>& release,
                         const std::optional<std::string>& white_container_name, bool cups_filter) {
  process = json_object(7);
  const bool logged = log->info_enabled();
  process["args"] = {"/bin/bash", "-c", crun_cmd};
  if (logged) log->detail("crun args : " + text::printed(process["args"]));
  const std::vector<std::string> caps = bounded_capabilities(capabilities);
  Json sets = json_object(4);
  for (const char* set : {"ambient", "bounding", "effective", "permitted"}) sets[set] = caps;
  process["capabilities"] = std::move(sets);
  const char* home = std::getenv("HOME");
  process["cwd"] = home && *home ? home : "/root";
  if (logged) log->detail("crun cwd : " + process["cwd"].get<std::string>());
  // The run agent's run for a caller: their session, never the active seat user's.
  process["env"] = env_caller_ ? Environment(release, *env_caller_).envs.to_strings()
                               : get_crun_environment(release);
  if (logged) log->detail("crun env : " + text::printed(process["env"]));
  const uid_t uid = get_current_uid();
  process["user"] = {{"uid", uid}, {"gid", get_current_gid()}};
  if (logged) log->detail("crun user : " + text::printed(process["user"]));
  process["noNewPrivileges"] = false;
  bool terminal = !in_run_list(white_list, white_container_name);
  if (uid == 0) terminal = true;
  if (cups_filter) terminal = false;
  // crun takes the container's terminal from its standard input: a caller without one (a pipe,
  // /dev/null, cron) would see the run fail, or its output turned into terminal text.
  if (!::isatty(STDIN_FILENO)) terminal = false;
  process["terminal"] = terminal;
}

std::vector<std::string> Crun::get_crun_environment(const std::optional<std::string>& release) {
  return get_environment(release).to_strings();
}

void Crun::build_config_json(const std::string& package_path, const std::string& crun_cmd,
                             const ExecOptions& options) {
  // An install always runs from the bundle's configuration, so that is where it goes.
  const bool cups = options.crun_config && !options.install;
  // The last build's file goes, so that no child started from now on receives it.
  passed_.reset();
  config_fd_.reset();
  mounts = Json::array();
  linux = Json::object();
  process = Json::object();

  build_linux(options.install, options.white_container_name);
  build_mounts(package_path, options.install);
  if (log->info_enabled()) log->detail("crun mounts : " + text::printed(mounts));
  env_caller_ = options.run_as ? std::optional<uid_t>(options.run_as->uid) : std::nullopt;
  build_process(crun_cmd, options.release, options.white_container_name, cups);
  env_caller_.reset();
  // The install's agent and the scripts it runs are velm's own: the caller's Python and loader
  // settings stay out of them.
  if (options.install) {
    process["env"] =
        process::without_helper_breakers(process["env"].get<std::vector<std::string>>());
  }
  if (options.run_as) {
    // The caller's own stdin decides, not the agent's; the run list and CUPS as for root.
    const bool terminal =
        options.run_as->terminal && !cups && !in_run_list(white_list, options.white_container_name);
    confine_to_user(process, *options.run_as, terminal);
  }
  process["env"].push_back("VELM_PACKAGE_PATH=" + package_path);

  // The document borrows the three built members for the write and gives them back: copying
  // them cost more than building them.
  Json members = json_object(7);
  members["domainname"] = domainname;
  members["hostname"] = hostname;
  members["linux"] = std::move(linux);
  members["mounts"] = std::move(mounts);
  members["ociVersion"] = ociVersion;
  members["process"] = std::move(process);
  members["root"] = {{"path", package_path}, {"readonly", false}};
  const auto give_back = [&] {
    linux = std::move(members["linux"]);
    mounts = std::move(members["mounts"]);
    process = std::move(members["process"]);
  };
  try {
    if (cups) check_private_name(*options.crun_config);
    if (cups && ::geteuid() != 0) {
      write_private_config(*options.crun_config, members);
    } else if (::geteuid() == 0) {
      // The bundle must be there, as crun needs it.
      if (!files::Fd(::open(package_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
        files::throw_errno("cannot open the bundle " + package_path);
      }
      config_fd_ = write_root_config(members);
      // The run agent's runs share one process: none of their files may take a number that
      // another run hands its program.
      if (cups || options.run_as) config_fd_ = above_cups_fds(std::move(config_fd_));
      passed_.emplace(config_fd_.get());
    } else {
      write_bundle_config(package_path, members);
    }
  } catch (...) {
    give_back();
    throw;
  }
  give_back();
}

std::string Crun::exec(const std::string& package_path, const std::string& crun_cmd,
                       const ExecOptions& options) {
  build_config_json(package_path, crun_cmd, options);
  const std::string id =
      "crun_" + options.white_container_name.value_or("None") + "_" + get_crun_pid();
  std::string line = fmt::format(fmt::runtime(cmd), process::shell_quote(package_path));
  if (options.crun_config && !options.install) {
    const std::string file = ::geteuid() == 0
                                 ? config_path(package_path)
                                 : std::string(kUserPrivateConfigDir) + "/" + *options.crun_config;
    line += " -f " + process::shell_quote(file) + " --preserve-fds=4";
  } else if (::geteuid() == 0) {
    line += " -f " + process::shell_quote(config_path(package_path));
  }
  return line + " " + process::shell_quote(id);
}

}  // namespace velm
