#include "common/fs/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace velm::files {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool exists_unfollowed(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void throw_errno(const std::string& what) { throw_errno(errno, what); }

void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

Fd duplicate(int fd) {
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) throw_errno("cannot duplicate a descriptor");
  return copy;
}

void write_all(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(what);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// Faults in a large buffer's pages with one call before it is filled: page by page, the faults
// of a big record cost more than reading it.
void prefault(std::string& buffer, std::size_t size) {
  if (size < (std::size_t{1} << 20)) return;
  buffer.reserve(size);
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + size) & ~(page - 1);
  // Older kernels refuse it: the pages then fault in as they are written.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

}  // namespace

std::string read_all(int fd, const std::string& what) {
  // Read straight into the result, sized from the file when it has a size: a large record
  // then costs one allocation and no copy.
  struct stat st {};
  std::size_t want = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    want = static_cast<std::size_t>(st.st_size) + 1;  // one byte more sees the end at once
  std::string out;
  std::size_t used = 0;
  for (;;) {
    if (out.size() - used == 0) {
      const std::size_t size = std::max(want, out.size() * 2);
      prefault(out, size);
      out.resize(size);
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(what);
    }
    if (n == 0) {
      out.resize(used);
      return out;
    }
    used += static_cast<std::size_t>(n);
  }
}

bool read_dir_names(int dirfd, std::vector<std::string>& names) {
  Fd copy(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = copy ? ::fdopendir(copy.get()) : nullptr;
  if (!d) return false;
  copy.release();
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const bool ok = errno == 0;
  ::closedir(d);
  return ok;
}

std::optional<std::string> read_file(const std::string& path) {
  Fd fd;
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("cannot read " + path);
  }
  return read_all(fd.get(), "cannot read " + path);
}

MappedFile::MappedFile(const char* path) {
  // Non-blocking: a fifo at the name is not waited on, only found to be no regular file.
  Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    failed_ = true;
    return;
  }
  map(fd.get(), static_cast<std::size_t>(st.st_size), false);
}

MappedFile::MappedFile(int fd, std::size_t size, bool populate) { map(fd, size, populate); }

void MappedFile::map(int fd, std::size_t size, bool populate) {
  if (size == 0) return;
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
  if (at == MAP_FAILED) {
    failed_ = true;
    return;
  }
  data_ = static_cast<const char*>(at);
  size_ = size;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace velm::files
