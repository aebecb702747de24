// The captured runners, the guarded tree removal and the single-file copy of ShellUtils.
#include "common/utils/shell_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/utils/fd_util.h"
#include "common/utils/process.h"

namespace velm {
namespace {

using fdutil::Fd;

// ---------------------------------------------------------------- captured runners

std::pair<int, std::string> capture(const std::string& command) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fdutil::throw_errno("cannot create a pipe");
  Fd rd(fds[0]);
  Fd wr(fds[1]);
  process::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", command};
  opts.stdout_fd = wr.get();
  opts.stderr_fd = wr.get();
  const pid_t pid = process::spawn(opts);
  wr.reset();
  std::string raw;
  try {
    raw = fdutil::read_all(rd.get(), "cannot read the output of a command");
  } catch (...) {
    process::wait_for(pid);
    throw;
  }
  const int status = process::wait_for(pid);

  // CR LF and a lone CR both become LF; then one trailing LF goes. The bytes stay as they are:
  // output that is not UTF-8 must never cost the caller the status.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return {status, std::move(out)};
}

// ---------------------------------------------------------------- tree removal

// Trailing separators, repeated separators and "." components go before any test, so that
// "link/" names the link and not the directory behind it.
std::string tidy(const fs::path& dir) { return fdutil::join(fdutil::components(dir.string())); }

bool mount_root_flag(const struct statx& stx) {
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

dev_t dev_of(const struct statx& stx) { return makedev(stx.stx_dev_major, stx.stx_dev_minor); }

// A mount point: another device than its parent, the same node as its parent, or a mount root
// (bind mounts of the same file system). A link or a missing path is none.
bool is_mount_point(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &stx) != 0) {
    return false;
  }
  if (S_ISLNK(stx.stx_mode)) return false;
  if (mount_root_flag(stx)) return true;
  struct stat parent {};
  if (::stat((path + "/..").c_str(), &parent) != 0) return false;
  return parent.st_dev != dev_of(stx) || parent.st_ino == stx.stx_ino;
}

enum class Walk { kDone, kKeptMount, kFailed };

// Deletes everything inside dirfd depth first, never following a link and never entering
// another mount (it is left in place, and with it its ancestors).
Walk remove_entries(int dirfd, dev_t dev) {
  std::vector<std::string> names;
  {
    int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return Walk::kFailed;
    DIR* d = ::fdopendir(dup_fd);
    if (!d) {
      ::close(dup_fd);
      return Walk::kFailed;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  Walk result = Walk::kDone;
  for (const auto& name : names) {
    struct statx stx {};
    if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &stx) != 0) {
      if (errno == ENOENT) continue;
      return Walk::kFailed;
    }
    if (S_ISDIR(stx.stx_mode)) {
      if (dev_of(stx) != dev || mount_root_flag(stx)) {
        result = Walk::kKeptMount;
        continue;
      }
      Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!sub || ::fstat(sub.get(), &st) != 0 || st.st_ino != stx.stx_ino || st.st_dev != dev) {
        return Walk::kFailed;
      }
      const Walk inner = remove_entries(sub.get(), dev);
      if (inner == Walk::kFailed) return inner;
      if (inner == Walk::kKeptMount) {
        result = inner;
        continue;
      }
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return Walk::kFailed;
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Walk::kFailed;
    }
  }
  return result;
}

// In-process removal of `path` itself, which must be a real directory.
Walk remove_tree(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return Walk::kFailed;
  const Walk walk = remove_entries(fd.get(), st.st_dev);
  if (walk != Walk::kDone) return walk;
  return ::rmdir(path.c_str()) == 0 ? Walk::kDone : Walk::kFailed;
}

// ---------------------------------------------------------------- copy

void copy_swallowing(const fs::path& file, const fs::path& target) {
  std::error_code ec;
  const fs::path dest = fs::is_directory(target, ec) ? target / file.filename() : target;
  Fd src(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!src || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string dir = fdutil::dirname(dest.string());
  Fd dirfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return;
  const std::string name = dest.filename().string();
  struct stat existing {};
  if (::fstatat(dirfd.get(), name.c_str(), &existing, 0) == 0 && existing.st_dev == st.st_dev &&
      existing.st_ino == st.st_ino) {
    return;  // onto itself: nothing to do, and the source must stay whole
  }
  try {
    fdutil::copy_into(src.get(), st.st_mode, dirfd.get(), name);
  } catch (const std::system_error&) {
    // The caller learns nothing of a failed copy; the target is as it was.
  }
}

}  // namespace

std::string ShellUtils::run_command(const std::string& command) { return capture(command).second; }

int ShellUtils::run_command_status(const std::string& command) { return capture(command).first; }

std::pair<int, std::string> ShellUtils::run_command_status_output(const std::string& command) {
  return capture(command);
}

void ShellUtils::remove_dir(const fs::path& dir) {
  const std::string path = tidy(dir);
  if (is_mount_point(path)) return;
  if (fdutil::components(path).size() < 3) return;
  // "/tmp/x/.." has three components but names /tmp: count what the path really names too.
  if (fdutil::components(fs::path(path).lexically_normal().string()).size() < 3) return;
  const Walk walk = remove_tree(path);
  // With a mount kept inside, rm must not run: --one-file-system does not see bind mounts of
  // the same file system and would empty them.
  if (walk == Walk::kFailed) {
    run_command("rm -rf --one-file-system -- " + process::shell_quote(path));
  }
}

void ShellUtils::copy_file(const fs::path& file, const fs::path& target) {
  const std::string dir = fdutil::dirname(target.string());
  if (dir.empty()) {
    throw fs::filesystem_error("cannot create the directory of the target", target,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fs::create_directories(dir);
  copy_swallowing(file, target);
}

void ShellUtils::make_fresh_dir(const fs::path& dir) {
  const std::string path = tidy(dir);
  if (fdutil::components(path).size() < 3) {
    throw std::invalid_argument("refusing to replace " + path);
  }
  const fs::path p(path);
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (::mkdir(path.c_str(), 0700) == 0) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
          ::chmod(path.c_str(), 0755) != 0) {
        fdutil::throw_errno("cannot make " + path);
      }
      return;
    }
    if (errno != EEXIST) fdutil::throw_errno("cannot make " + path);
    // Whatever stands there (someone else's tree, a link) is never reused.
    const std::string aside = fmt::format("{}/.{}.old-{}-{}", p.parent_path().string(),
                                          p.filename().string(), ::getpid(), attempt);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      if (errno == ENOENT) continue;
      fdutil::throw_errno("cannot move " + path + " aside");
    }
    remove_dir(aside);
  }
  throw std::system_error(EEXIST, std::generic_category(), "cannot make " + path);
}

}  // namespace velm
