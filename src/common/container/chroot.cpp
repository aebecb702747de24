/*
 * Binds host paths into an environment's merged root and builds the chroot command line.
 * create_container first lets the base class assemble and mount the root, then binds the shared
 * paths and keeps the resulting guard in binds_. Binding and unbinding both start from binding_set
 * and resolve each path inside the root again, so they need the same package name to cover the
 * same places. Commands go through the shell with quoted paths, and a bind or unbind that fails is
 * logged without stopping the others.
 */
#include "common/container/chroot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/container/crun.h"
#include "common/dirs/share_dirs.h"
#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/mount_point.h"
#include "common/fs/path_text.h"
#include "common/process/shell_quote.h"
#include "common/text/printed.h"

namespace velm {
namespace {

using files::Fd;

// Where host path `path` lies inside the merged root: its links followed inside the root, so
// that an absolute link of the environment (etc/localtime -> /usr/share/zoneinfo/...) leads to
// the environment's file and never to the host's. Absent for a path that is the root itself.
std::optional<std::string> place_in_root(const std::string& root, const std::string& path) {
  // If etc/localtime in the root links to /usr/share/zoneinfo/UTC, the path /etc/localtime gives
  // "usr/share/zoneinfo/UTC", relative to the root. An empty result would name the root itself,
  // and a bind there would cover the whole environment.
  const std::string resolved =
      files::resolve_in_root(root, files::tidy(path), files::Examine::kEvery);
  auto rel = files::relative_to(root, resolved);
  if (!rel || rel->empty()) return std::nullopt;
  return rel;
}

// Uses lstat, so a link whose target is missing still counts as present.
bool exists_unfollowed(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// An empty file for a file bind to land on, made without following anything in the root.
void make_placeholder(int rootfd, const std::string& rel) {
  // For a name directly below the root there is no parent to make. The descriptor is duplicated
  // then, because `dir` closes what it owns and rootfd belongs to the caller.
  const std::string parent = files::dirname(rel);
  Fd dir = parent.empty() ? files::duplicate(rootfd)
                          : files::make_dirs_in_root(rootfd, parent, 0755, files::Links::kInRoot,
                                                     "cannot make the directory of " + rel);
  // "etc/hosts" gives "hosts". Without a slash rfind returns npos, and adding 1 wraps to 0, so the
  // whole name is taken.
  const std::string name = rel.substr(rel.rfind('/') + 1);
  // O_EXCL makes the call create a new file or fail; it does not open a file or follow a link that
  // already has this name.
  Fd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0644));
  // EEXIST means something took the name after the caller's check, and that will do as a place for
  // the bind.
  if (!fd && errno != EEXIST) files::throw_errno("cannot make a placeholder for " + rel);
}

}  // namespace

Chroot::Chroot(std::string base_, Logger& log_) : Container(BackendTag{}, std::move(base_), log_) {}

std::string Chroot::exec(const std::string& package_path, const std::string& chroot_cmd,
                         const ExecOptions& /*options*/) {
  std::string vars;
  for (const auto& e : envs) vars += (vars.empty() ? "" : " ") + e;
  return cmd + " " + package_path + " " + fmt::format("env {}", vars) + " " + chroot_cmd;
}

void Chroot::create_container(const std::string& base_env, const std::string& package) {
  Container::create_container(base_env, package);
  // Has to follow the assembly: the binds land on the mounted overlay, and mount_share_dirs throws
  // if the merged root cannot be opened.
  binds_.merge(mount_share_dirs(package));
}

std::vector<std::string> Chroot::get_chroot_share_dirs() const {
  return ShareDirs(base).get_chroot_share_dir();
}

std::vector<std::string> Chroot::get_chroot_dkms_dir() const {
  return ShareDirs(base).get_chroot_dkms_dir();
}

std::string Chroot::merge_root() const { return std::string(PACKAGE_SAVE_PATH) + base + "/merge"; }

std::vector<std::string> Chroot::binding_set(const std::string& package) const {
  std::vector<std::string> paths = get_chroot_share_dirs();
  // Only this package name adds the DKMS directories, placed after the common ones.
  if (package == "dkmsContainer") {
    const auto dkms = get_chroot_dkms_dir();
    paths.insert(paths.end(), dkms.begin(), dkms.end());
  }
  return paths;
}

ShareBinds Chroot::mount_share_dirs(const std::string& package) {
  ShareBinds binds;
  const std::string root = merge_root();
  // Missing directories and placeholders are made relative to this descriptor, so they all land in
  // the root that was opened here.
  Fd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) files::throw_errno("cannot open " + root);
  for (const std::string& path : binding_set(package)) {
    struct stat source {};
    // stat follows links on the host side, so a link is judged by what it points to.
    if (::stat(path.c_str(), &source) != 0) continue;  // not on this host
    const bool directory = S_ISDIR(source.st_mode);
    // Sockets, devices and pipes are left out; only directories and regular files are bound.
    if (!directory && !S_ISREG(source.st_mode)) continue;
    const auto rel = place_in_root(root, path);
    if (!rel) continue;
    const std::string mount_point = root + "/" + *rel;
    // A bind needs a target of the same kind: a directory for a directory, a file for a file.
    if (!exists_unfollowed(mount_point)) {
      if (directory) {
        files::make_dirs_in_root(rootfd.get(), *rel, 0755, files::Links::kInRoot,
                                 "cannot make " + mount_point);
      } else {
        make_placeholder(rootfd.get(), *rel);
      }
    }
    // Keeps a second call from stacking another bind on the same place. Such a place is not added
    // to the guard either, so this guard will not detach a mount it did not make.
    if (files::is_mount_point(mount_point)) continue;
    const std::string command =
        "mount --bind " + process::shell_quote(path) + " " + process::shell_quote(mount_point);
    try {
      const auto result = run_command_status_output(command);
      log->info("mount share dir:" + mount_point + ",resoult:" + text::printed(result));
      // Only a mount that succeeded goes into the guard. A non-zero status is logged above and the
      // loop goes on to the next path.
      if (result.first == 0) binds.add(mount_point);
    } catch (const std::exception& e) {
      log->error(fmt::format("Failed to execute command: {}. Error: {}", command, e.what()));
    }
  }
  return binds;
}

void Chroot::umount_share_dirs(const std::string& package) {
  log->info("===================chroot umount共享目录===================");
  const std::string root = merge_root();
  // Works from the binding set and not from binds_, so it also tries places that mount_share_dirs
  // skipped as already mounted.
  for (const std::string& path : binding_set(package)) {
    const auto rel = place_in_root(root, path);
    if (!rel) continue;  // never the root itself
    const std::string mount_point = root + "/" + *rel;
    // The lazy unmount takes the place out of view at once even while files there are open. A
    // non-zero status is just logged.
    const auto result = run_command_status_output("umount -l " + process::shell_quote(mount_point));
    log->info("umount share dir:" + path + ",ret = " + text::printed(result));
  }
  // The places have been dealt with above, so the guard gives them up and does not detach them
  // again at its end.
  binds_.dismiss();
}

void Chroot::build_config_json(const std::string& package_path, const std::string& chroot_cmd) {
  log->info("===================chroot 构建crun的config.json===================");
  // The call is made for its side effect, the configuration it builds; the returned command line
  // is not used.
  Crun(base, *log).exec(package_path, chroot_cmd);
}

}  // namespace velm
