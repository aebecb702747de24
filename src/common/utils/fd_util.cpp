/*
 * Owns file descriptors, splits and joins path text, and replaces files by rename. replace_file
 * and copy_into take the same path: create_temp opens a new file in the target's own directory,
 * write_all fills it, and renameat puts it over the name. Readers of that name see the old content
 * or the whole new one, and a failure up to the rename unlinks the temporary and is thrown on.
 */
#include "common/utils/fd_util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace velm::fdutil {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Empty pieces and "." are dropped but ".." stays, as its meaning depends on links: "/a//b/./../c"
// gives "/", "a", "b", "..", "c".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < parts.size() && k < to; ++k) {
    // A root piece restarts the result: {"/", "a", "b"} gives "/a/b", while from = 1 gives the
    // relative "a/b".
    if (parts[k] == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[k];
  }
  return out;
}

std::string dirname(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string head(path.substr(0, slash + 1));
  // Trailing slashes go unless the head is nothing else: "/a//b" gives "/a", but "/b" keeps "/".
  if (head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return head;
}

void throw_errno(const std::string& what) { throw_errno(errno, what); }

void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(what);
    }
    // A write may take fewer bytes than asked: after 4 of 10, the next round sends the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_all(int fd, const std::string& what) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(what);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Fd create_temp(int dirfd, const std::string& name, mode_t mode, std::string& tmp_name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The name is cut to 200 bytes to leave room for the suffix within the usual 255-byte limit.
    // O_EXCL makes a clash fail with EEXIST, and the next attempt takes a new counter value.
    tmp_name = fmt::format(".{}.{:x}{:x}{:x}", name.substr(0, 200), ::getpid(),
                           static_cast<unsigned long>(ts.tv_nsec), counter++);
    int fd = ::openat(dirfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EEXIST) throw_errno("cannot create a temporary file for " + name);
  }
  throw_errno(EEXIST, "cannot create a temporary file for " + name);
}

void replace_file(int dirfd, const std::string& name, std::string_view bytes,
                  const struct stat* like, bool sync) {
  std::string tmp;
  Fd fd = create_temp(dirfd, name, 0666, tmp);
  try {
    write_all(fd.get(), bytes, "cannot write " + name);
    if (like) {
      if (like->st_uid != ::geteuid() || like->st_gid != ::getegid()) {
        // Only root can hand a file to another owner; others keep what they can.
        if (::fchown(fd.get(), like->st_uid, like->st_gid) != 0 && ::geteuid() == 0) {
          throw_errno("cannot keep the owner of " + name);
        }
      }
      // Comes after fchown, which can clear the set-user-ID and set-group-ID bits.
      if (::fchmod(fd.get(), like->st_mode & 07777) != 0) {
        throw_errno("cannot keep the mode of " + name);
      }
    }
    if (sync && ::fsync(fd.get()) != 0) throw_errno("cannot flush " + name);
    // release() keeps the Fd from closing the same number again; an error reported by close still
    // stops the rename.
    if (::close(fd.release()) != 0) throw_errno("cannot write " + name);
    if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
      throw_errno("cannot replace " + name);
    }
  } catch (...) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    throw;
  }
  // The new name is an entry of the directory, so flushing the file alone would not make the
  // rename last.
  if (sync) ::fsync(dirfd);
}

void copy_into(int src_fd, mode_t mode, int dirfd, const std::string& name) {
  std::string tmp;
  // Owner-only while the bytes arrive; the wanted mode is set just before the rename.
  Fd out = create_temp(dirfd, name, 0600, tmp);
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

}  // namespace velm::fdutil
