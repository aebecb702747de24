// Descriptor-level file helpers shared by the copy, JSON and marker code of this module.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace velm::fdutil {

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

// A path's components as counted in this module: a leading "/" is one, empty and "."
// components are dropped, ".." is kept.
std::vector<std::string> components(std::string_view path);

// The components joined back ("/" first stays a bare root).
std::string join(const std::vector<std::string>& parts, std::size_t from = 0,
                 std::size_t to = static_cast<std::size_t>(-1));

// os.path.dirname: the text before the last "/", trailing "/" removed unless it is all "/".
std::string dirname(std::string_view path);

// Throws std::system_error built from errno.
[[noreturn]] void throw_errno(const std::string& what);
[[noreturn]] void throw_errno(int err, const std::string& what);

// Writes every byte or throws.
void write_all(int fd, std::string_view bytes, const std::string& what);

// Reads the whole file behind fd (throws on a read error, e.g. EISDIR).
std::string read_all(int fd, const std::string& what);

// Creates a fresh, exclusive temporary file ".<name>.XXXXXX" in dirfd; mode before umask.
// Sets `tmp_name` to the name it took.
Fd create_temp(int dirfd, const std::string& name, mode_t mode, std::string& tmp_name);

// Writes `bytes` to a temporary file beside `name` in dirfd and renames it over `name`, so a
// reader sees the old file or the new one. `like` (when given) supplies owner and mode; a new
// file gets 0666 less the umask. With `sync`, data and directory are flushed before returning.
void replace_file(int dirfd, const std::string& name, std::string_view bytes,
                  const struct stat* like, bool sync);

// Copies the file behind src_fd to `name` in dirfd through a temporary file and a rename: the
// target is either left as it was or wholly replaced (a link at `name` is replaced, not
// followed). The copy gets permission bits `mode`. Throws on any failure.
void copy_into(int src_fd, mode_t mode, int dirfd, const std::string& name);

}  // namespace velm::fdutil
