/*
 * Writes files so that a reader of the name sees the old content or the complete new one. The
 * bytes go to a temporary file in the target's own directory, get their owner and mode there, and
 * take over the name by a rename; a failure on the way removes the temporary file and leaves the
 * target alone. make_working_copy builds on copy_into and then checks the result under its final
 * name.
 */
#include "common/fs/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "common/fs/path_text.h"

namespace velm::files {

Fd create_temp(int dirfd, const std::string& name, mode_t mode, std::string& tmp_name,
               const std::string& shown) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Cutting the name at 200 bytes leaves room for the suffix within the usual 255-byte limit.
    // For "velm.json", pid 0x1234, 0xff nanoseconds and counter 0 the result is
    // ".velm.json.1234ff0".
    tmp_name = fmt::format(".{}.{:x}{:x}{:x}", name.substr(0, 200), ::getpid(),
                           static_cast<unsigned long>(ts.tv_nsec), counter++);
    int fd = ::openat(dirfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
    if (fd >= 0) {
      // Held until the file is closed: a cleaner that can take it knows the writer is gone.
      ::flock(fd, LOCK_EX | LOCK_NB);
      return Fd(fd);
    }
    if (errno != EEXIST) throw_errno("cannot create a temporary file for " + shown);
  }
  throw_errno(EEXIST, "cannot create a temporary file for " + shown);
}

void replace_file(int dirfd, const std::string& name, std::string_view bytes,
                  const struct stat* like, bool sync, const std::string& shown) {
  replace_file(dirfd, name, std::span<const std::string_view>(&bytes, 1), like, sync, shown);
}

void replace_file(int dirfd, const std::string& name, std::span<const std::string_view> pieces,
                  const struct stat* like, bool sync, const std::string& shown) {
  std::string tmp;
  // Stays outside the try block: if this throws, there is no temporary file to remove. Without
  // `like`, 0666 less the umask remains the final mode.
  Fd fd = create_temp(dirfd, name, 0666, tmp, shown);
  try {
    for (const std::string_view piece : pieces) write_all(fd.get(), piece, "cannot write " + shown);
    if (like) {
      // The owner goes first because changing it can clear the set-user-ID and set-group-ID bits,
      // which the fchmod below then puts back.
      if (like->st_uid != ::geteuid() || like->st_gid != ::getegid()) {
        // Only root can hand a file to another owner; others keep what they can.
        if (::fchown(fd.get(), like->st_uid, like->st_gid) != 0 && ::geteuid() == 0) {
          throw_errno("cannot keep the owner of " + shown);
        }
      }
      if (::fchmod(fd.get(), like->st_mode & 07777) != 0) {
        throw_errno("cannot keep the mode of " + shown);
      }
    }
    // Flushed before the rename, so that after a crash the name does not lead to data that had not
    // reached the disk.
    if (sync && ::fsync(fd.get()) != 0) throw_errno("cannot flush " + shown);
    // Closed by hand because close can report a late write error; release keeps the Fd from
    // closing it again.
    if (::close(fd.release()) != 0) throw_errno("cannot write " + shown);
    if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
      throw_errno("cannot replace " + shown);
    }
  } catch (...) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    throw;
  }
  if (sync) ::fsync(dirfd);
}

void copy_into(int src_fd, mode_t mode, int dirfd, const std::string& name) {
  std::string tmp;
  // Kept at 0600 while it fills; the requested mode is set once the content is complete.
  Fd out = create_temp(dirfd, name, 0600, tmp, name);
  try {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(src_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("cannot read the source of " + name);
      }
      if (n == 0) break;
      write_all(out.get(), std::string_view(buf, static_cast<size_t>(n)), "cannot write " + name);
    }
    if (::fchmod(out.get(), mode & 07777) != 0) throw_errno("cannot set the mode of " + name);
    if (::close(out.release()) != 0) throw_errno("cannot write " + name);
    if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
      throw_errno("cannot replace " + name);
    }
  } catch (...) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    throw;
  }
}

void make_working_copy(const std::string& source, const std::string& copy) {
  const std::string dir = dirname(copy).empty() ? "." : dirname(copy);
  const std::string name = std::filesystem::path(copy).filename().string();
  // O_NONBLOCK keeps the open from waiting for a writer when the source is a FIFO; the regular
  // file test then refuses it.
  Fd src(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!src) throw_errno("cannot open " + source);
  struct stat from {};
  if (::fstat(src.get(), &from) != 0) throw_errno("cannot read " + source);
  if (!S_ISREG(from.st_mode)) throw_errno(EINVAL, source + " is not a regular file");
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) throw_errno("cannot open " + dir);
  copy_into(src.get(), 0600, dirfd.get(), name);
  Fd made(::openat(dirfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat to {};
  // A source that grew or shrank after its fstat also ends here, since the sizes then differ, and
  // the copy is removed.
  if (!made || ::fstat(made.get(), &to) != 0 || !S_ISREG(to.st_mode) || to.st_uid != ::geteuid() ||
      (to.st_mode & 07777) != 0600 || to.st_size != from.st_size) {
    ::unlinkat(dirfd.get(), name.c_str(), 0);
    throw_errno(EIO, copy + " is not the copy of " + source + " that was made");
  }
}

}  // namespace velm::files
