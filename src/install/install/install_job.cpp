// The installation job's constructor: the batch start and one turn per package.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/path_text.h"
#include "common/fs/remove_tree.h"
#include "common/package/dkms_package.h"
#include "common/package/driver_package.h"
#include "common/text/os_error.h"
#include "common/whitelist/whitelist.h"
#include "install/install/install.h"

namespace velm {
namespace {

using files::Fd;

// Removes an entry of /tmp that the turn made, without following a link at its name.
void remove_tmp_entry(const std::string& path) {
  const std::string dir = files::dirname(path);
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return;
  (void)files::remove_tree(dirfd.get(), path.substr(dir.size() + 1));
}

// What a package's turn leaves in /tmp goes on every way out of the turn.
class TurnFiles {
 public:
  TurnFiles() = default;
  ~TurnFiles() {
    remove_tmp_entry(Install::WORKING_COPY);
    if (!unpack_path.empty()) remove_tmp_entry(unpack_path);
    // /tmp is the environment's too: a link that a maintainer script (root) put at the name of
    // our desktop copies would outlive the job. Only a directory there is ever ours or a user's.
    const std::string copies = files::tidy(PathManager::LUMEO_DESKTOP_TMPPATH);
    struct stat st {};
    if (::lstat(copies.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == ::geteuid()) {
      ::unlink(copies.c_str());
    }
  }
  TurnFiles(const TurnFiles&) = delete;
  TurnFiles& operator=(const TurnFiles&) = delete;

  std::string unpack_path;
};

// The resource export tells the package's own changes in the environment from earlier ones by
// the change time of its unpack tree. The environment's preparation (the first install equips
// "shadow" with the agent and the wrappers) is not the package's: the tree's time moves past it,
// into a later tick of the file system's coarse clock than the preparation's last file.
void mark_package_start(Logger& log, const std::string& unpack_path) {
  Fd fd(::open(unpack_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    log.error(text::os_error(errno, unpack_path));
    return;
  }
  const mode_t mode = st.st_mode & 07777;
  std::optional<timespec> first;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (::fchmod(fd.get(), mode) != 0 || ::fstat(fd.get(), &st) != 0) {
      log.error(text::os_error(errno, unpack_path));
      return;
    }
    if (!first) {
      first = st.st_ctim;
    } else if (st.st_ctim.tv_sec != first->tv_sec || st.st_ctim.tv_nsec != first->tv_nsec) {
      return;
    }
    ::usleep(1000);
  }
}

// The package's unpack tree as the extraction made it: a directory of ours, not another user's
// tree or a link that stood at the name (the extraction leaves those as they are).
bool is_own_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

Install::Install(std::string base_env_, const std::vector<std::string>& packages_, bool chroot_,
                 std::optional<std::string> subsystem_)
    : GlobalSingleton(LOCK_FILE),
      InstallStart(INSTALL_LOG),
      Container(base_env_, install_log, chroot_, true),
      base_env(std::move(base_env_)),
      chroot(chroot_),
      subsystem(std::move(subsystem_)),
      arch(get_build_arch()),
      package_data(Json::object()) {
  const std::string cwd = std::filesystem::current_path().string();
  for (const auto& p : packages_) packages.push_back(files::absolute(p, cwd));
  state.log = log;
  state.base_env = base_env;
  state.upgrade = upgrade;
  state.chroot = chroot;
  // The back-end rule: crun or chroot, with the warning for any other configured type now.
  state.container = &run_backend();

  check_package();
  preinstall();
  remove_base_package(base_env);

  // The turns run over the order the pre-checks gave, whatever a switch recomputes. What the
  // packages before a failure exported is refreshed all the same.
  const std::vector<std::string> batch = packages;
  try {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      state.last_of_batch = i + 1 == batch.size();
      install_one(batch[i]);
    }
  } catch (...) {
    try {
      refresh_host_databases(state);
    } catch (const std::exception& e) {
      log->error(e.what());  // the package's own failure is what the job reports
    }
    throw;
  }
  refresh_host_databases(state);
}

Install::~Install() = default;

void Install::switch_to_shadow() {
  base_env = SHADOW;
  select_container(base_env, *log, chroot, true);
  state.base_env = base_env;
  state.container = &run_backend();
  preinstall();
}

void Install::install_one(const std::string& deb) {
  check_arch(*log, arch, deb);
  state.reset_package();
  TurnFiles turn;
  try {
    // Fresh and checked: an earlier package's copy is never installed in this one's place.
    files::make_working_copy(deb, WORKING_COPY);
  } catch (const std::system_error& e) {
    log->error(e.what());
    throw VelmError(PACKAGE_NOT_EXIST, *log);
  }

  Package d(WORKING_COPY, *log, chroot);
  const std::string name = d.package_name();
  if (name.empty() || !is_own_directory("/tmp/" + name)) {
    throw VelmError(PACKAGE_UNPACK_FAIL, *log,
                    std::string(PACKAGE_UNPACK_FAIL.message) + ": " + deb);
  }
  turn.unpack_path = "/tmp/" + name;

  if (subsystem == "dkms") d.container_name = DkmsPackage::CONTAINER_NAME;
  if (d.container_name == DkmsPackage::CONTAINER_NAME || name == "virtualbox") {
    switch_to_shadow();
    check_dkms_opt_ko_path();
  }
  if (name == ASSISTANT_PACKAGE) switch_to_shadow();
  if (!chroot) check_installation(*log, name);
  is_package_installed(d);

  create_container(d.container_name);
  mark_package_start(*log, turn.unpack_path);
  const std::string package_path = std::string(PACKAGE_SAVE_PATH) + base_env + "/merge";
  d.set_package_path(package_path);
  if (d.container_name == DriverPackage::CONTAINER_NAME) d.cups_pre_install(package_path);
  const std::string unpack_path = "/tmp/" + name;
  state.package_size = d.package_install_size();
  WhiteList w(name, base_env);

  install(package_path, d);
  try {
    finish_install(d, package_path, unpack_path, w);
  } catch (...) {
    // A first install that fails after its run leaves nothing of itself in the environment
    // either: without a record no removal could find it.
    if (!recorded_here()) purge_failed_install(run_backend(), package_path, name);
    throw;
  }
}

void Install::finish_install(Package& d, const std::string& package_path,
                             const std::string& unpack_path, WhiteList& w) {
  const std::string name = d.package_name();
  // /tmp is the environment's too: a maintainer script may have put something else (a link to
  // a host directory) in the tree's place. Nothing is exported from it or through it.
  if (!is_own_directory(unpack_path)) {
    throw VelmError(PACKAGE_INSTALL_FAIL, *log, unpack_path + " 在安装过程中被替换, 不再使用");
  }

  resource_manager(state, package_data, d, unpack_path);
  update_container_list_files(state, unpack_path, package_path);
  updata_config(state, d);
  w.install_remove_files();
  postinstall(state, unpack_path, d, package_path);
  w.update_services();
  w.update_bin_files();
  w.create_symbol_link();
  w.update_copy_files();
  w.update_ppd_filters();
  w.update_usr_desktops();
  mirt_set_for_velm(state, name);
  update_service_status();
  w.update_cmdline();
}

}  // namespace velm
