#include "common/utils/guards.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/errors/errors.h"
#include "common/fs/fd.h"

namespace velm {
namespace {

using files::Fd;
using files::FileLock;

std::optional<FileLock> lock_now(Fd fd) {
  return FileLock::try_lock(std::move(fd), FileLock::Mode::kExclusive, "the job marker");
}

// The descriptor still names the entry at `path` (it was not unlinked or replaced meanwhile).
bool still_there(int fd, const std::filesystem::path& path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void drop_foreign(const std::filesystem::path& path, const char* what) {
  std::fprintf(stderr, "velm: job marker %s is %s; removing it\n", path.c_str(), what);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  if (errno == EISDIR && (::rmdir(path.c_str()) == 0 || errno == ENOENT)) return;
  files::throw_errno("cannot remove the job marker " + path.string());
}

// A job holds its lock for its whole run; a probe (marker_held) or a racing taker only for a
// moment, so a short retry tells them apart.
std::optional<FileLock> lock_soon(Fd fd) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto lock = lock_now(files::duplicate(fd.get()))) return lock;
    ::usleep(2000);
  }
  return std::nullopt;
}

}  // namespace

RequireRoot::RequireRoot() {
  if (::getuid() != 0) {
    std::fputs("错误：需要 root 权限\n", stdout);
    std::fflush(stdout);
    throw ProcessExit{1};
  }
}

GlobalSingleton::GlobalSingleton(const std::filesystem::path& lock_file) : lock_file_(lock_file) {
  std::filesystem::create_directories(lock_file.parent_path());
  const char* path = lock_file.c_str();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // 0600: a user who could open the marker could hold its lock and pass for a running job.
    Fd fd(::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      // Nobody else can have it yet unless it was just taken over; then try again.
      auto lock = lock_now(std::move(fd));
      if (!lock || !still_there(lock->fd(), lock_file)) continue;
      lock_ = std::move(lock);
      flag = true;
      return;
    }
    if (errno != EEXIST) files::throw_errno("cannot create the job marker " + lock_file.string());

    fd.reset(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) continue;  // released meanwhile
      if (errno == ELOOP) {
        drop_foreign(lock_file, "a symbolic link");
        continue;
      }
      files::throw_errno("cannot open the job marker " + lock_file.string());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) files::throw_errno("cannot inspect the job marker");
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
      drop_foreign(lock_file, S_ISREG(st.st_mode) ? "not owned by root" : "not a regular file");
      continue;
    }
    auto lock = lock_soon(std::move(fd));
    if (!lock) throw VelmError(VelmErrors::SINGLE_ERROR);
    if (!still_there(lock->fd(), lock_file)) continue;
    // No lock was held: the job that made it is gone. Take it over as it stands.
    std::fprintf(stderr, "velm: taking over the stale job marker %s\n", path);
    lock_ = std::move(lock);
    flag = true;
    return;
  }
  throw VelmError(VelmErrors::SINGLE_ERROR);
}

GlobalSingleton::~GlobalSingleton() {
  if (!flag) return;
  // Unlink while still holding the lock, and only if the entry is still ours.
  if (still_there(lock_->fd(), lock_file_)) ::unlink(lock_file_.c_str());
}

bool GlobalSingleton::marker_held(const std::filesystem::path& lock_file) {
  Fd fd(::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;  // missing, or a stray entry that the next job removes
  // Only a job's own marker counts: /var/lock is open to every user, and anyone may lock a file
  // they can open.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return false;
  try {
    return !FileLock::try_lock(std::move(fd), FileLock::Mode::kShared, "the job marker");
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace velm
