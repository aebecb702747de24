/*
 * Takes flock locks, waiting or not, and moves the locked descriptor into the guard, whose
 * lifetime then bounds the lock.
 */
#include "common/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace velm::files {
namespace {

int operation(FileLock::Mode mode) { return mode == FileLock::Mode::kShared ? LOCK_SH : LOCK_EX; }

}  // namespace

FileLock::FileLock(Fd fd, Mode mode, const std::string& what) : fd_(std::move(fd)) {
  while (::flock(fd_.get(), operation(mode)) != 0) {
    if (errno != EINTR) throw_errno("cannot lock " + what);
  }
}

std::optional<FileLock> FileLock::try_lock(Fd fd, Mode mode, const std::string& what) {
  while (::flock(fd.get(), operation(mode) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Returning here also closes the descriptor passed in, since fd owns it.
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw_errno("cannot lock " + what);
  }
  // The lock is already held, so this private constructor only takes over the descriptor.
  return FileLock(std::move(fd));
}

FileLock FileLock::open_exclusive(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw_errno("cannot open " + path);
  return FileLock(std::move(fd), Mode::kExclusive, path);
}

}  // namespace velm::files
