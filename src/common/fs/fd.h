// The one owner of a file descriptor, and whole reads and writes through descriptors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::files {

// Owns one descriptor; closes it at the end of its scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Throws std::system_error built from errno.
// Whether anything stands at `path`, a link to nothing included (lstat).
bool exists_unfollowed(const std::string& path);

[[noreturn]] void throw_errno(const std::string& what);
[[noreturn]] void throw_errno(int err, const std::string& what);

// A new descriptor for the same open file (close-on-exec); throws on failure.
Fd duplicate(int fd);

// Writes every byte or throws.
void write_all(int fd, std::string_view bytes, const std::string& what);

// Reads the whole file behind fd (throws on a read error, e.g. EISDIR).
std::string read_all(int fd, const std::string& what);

// Appends the names in the open directory dirfd ("." and ".." left out); false (errno set) when
// it cannot be listed. dirfd itself is left where it was.
bool read_dir_names(int dirfd, std::vector<std::string>& names);

// The whole file at `path` (links followed); absent when nothing is there (ENOENT). Any other
// failure (a directory, no permission) throws std::system_error naming the path.
std::optional<std::string> read_file(const std::string& path);

// A file mapped read-only for as long as this lives: its bytes are the page cache's, with no copy
// and no buffer to fault in. Only for files that are replaced by a rename and never rewritten in
// place, like the loader's cache or dpkg's status file (a file cut short under a mapping faults
// its reader).
class MappedFile {
 public:
  // The regular file at `path`; empty when it cannot be opened or mapped.
  explicit MappedFile(const char* path);
  // The first `size` bytes of the open file `fd`; `populate` maps every page at once, for a
  // reader that reads them all.
  MappedFile(int fd, std::size_t size, bool populate);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // True when the file could not be mapped (an empty file maps as nothing, and is no failure).
  bool failed() const { return failed_; }
  std::string_view bytes() const { return {data_, size_}; }

 private:
  void map(int fd, std::size_t size, bool populate);

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool failed_ = false;
};

}  // namespace velm::files
