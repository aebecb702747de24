// FileLock: an flock held on one open file for the guard's lifetime; the system's one lock guard.
#pragma once

#include <optional>
#include <string>

#include "common/fs/fd.h"

namespace velm::files {

class FileLock {
 public:
  enum class Mode { kExclusive, kShared };

  // Waits (across EINTR) for the lock on the open file `fd` and keeps the descriptor: closing it
  // releases the lock. Throws std::system_error naming `what`.
  FileLock(Fd fd, Mode mode, const std::string& what);
  // Takes the lock only when nobody else holds it; absent when somebody does.
  static std::optional<FileLock> try_lock(Fd fd, Mode mode, const std::string& what);
  // Opens `path` for locking (created 0600 when missing; a link at the name is refused with
  // ELOOP) and waits for the exclusive lock.
  static FileLock open_exclusive(const std::string& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace velm::files
