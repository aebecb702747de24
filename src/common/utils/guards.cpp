#include "common/utils/guards.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/errors/errors.h"
#include "common/utils/fd_util.h"

namespace velm {
namespace {

using fdutil::Fd;

bool lock_now(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    fdutil::throw_errno("cannot lock the job marker");
  }
  return true;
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
  fdutil::throw_errno("cannot remove the job marker " + path.string());
}

// A job holds its lock for its whole run; a probe (marker_held) or a racing taker only for a
// moment, so a short retry tells them apart.
bool lock_soon(int fd) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (lock_now(fd)) return true;
    ::usleep(2000);
  }
  return false;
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
    Fd fd(::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) {
      // Nobody else can have it yet unless it was just taken over; then try again.
      if (!lock_now(fd.get()) || !still_there(fd.get(), lock_file)) continue;
      fd_ = fd.release();
      flag = true;
      return;
    }
    if (errno != EEXIST) fdutil::throw_errno("cannot create the job marker " + lock_file.string());

    fd.reset(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) continue;  // released meanwhile
      if (errno == ELOOP) {
        drop_foreign(lock_file, "a symbolic link");
        continue;
      }
      fdutil::throw_errno("cannot open the job marker " + lock_file.string());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fdutil::throw_errno("cannot inspect the job marker");
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
      drop_foreign(lock_file, S_ISREG(st.st_mode) ? "not owned by root" : "not a regular file");
      continue;
    }
    if (!lock_soon(fd.get())) throw VelmError(VelmErrors::SINGLE_ERROR);
    if (!still_there(fd.get(), lock_file)) continue;
    // No lock was held: the job that made it is gone. Take it over as it stands.
    std::fprintf(stderr, "velm: taking over the stale job marker %s\n", path);
    fd_ = fd.release();
    flag = true;
    return;
  }
  throw VelmError(VelmErrors::SINGLE_ERROR);
}

GlobalSingleton::~GlobalSingleton() {
  if (!flag) return;
  // Unlink while still holding the lock, and only if the entry is still ours.
  if (still_there(fd_, lock_file_)) ::unlink(lock_file_.c_str());
  ::close(fd_);
}

bool GlobalSingleton::marker_held(const std::filesystem::path& lock_file) {
  Fd fd(::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;  // missing, or a stray entry that the next job removes
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

}  // namespace velm
