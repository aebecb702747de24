#include "common/log/sinks.h"

#include <fcntl.h>
#include <grp.h>
#include <spdlog/common.h>
#include <spdlog/pattern_formatter.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace velm::logsinks {
namespace {

// spdlog's own names are lower case and say "warn"; the records must say WARNING.
class UpperLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevel>();
  }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      case spdlog::level::err:
        return "ERROR";
      default:
        return "CRITICAL";
    }
  }
};

}  // namespace

std::unique_ptr<spdlog::formatter> process_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<UpperLevel>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  return f;
}

std::unique_ptr<spdlog::formatter> fixed_formatter() {
  return std::make_unique<spdlog::pattern_formatter>("%Y-%m-%d %H:%M:%S,%e - %v");
}

mode_t log_mode(Access access) { return access == Access::System ? 0640 : 0600; }

namespace {

// The group adm's id (Debian's readers of /var/log), or root's where there is none.
gid_t adm_group() {
  static const gid_t gid = [] {
    group grp{};
    group* found = nullptr;
    char buf[1024];
    return ::getgrnam_r("adm", &grp, buf, sizeof buf, &found) == 0 && found ? found->gr_gid
                                                                            : gid_t{0};
  }();
  return gid;
}

int open_log(const std::string& path, int flags, Access access) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, log_mode(access));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool keep_access(int fd, Access access) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bool kept = true;
  if (access == Access::System && ::geteuid() == 0 &&
      (st.st_uid != 0 || st.st_gid != adm_group())) {
    kept = ::fchown(fd, 0, adm_group()) == 0;
  }
  // chown drops set-id bits; the mode is set after it.
  if ((st.st_mode & 07777) != log_mode(access) || !kept) {
    kept = ::fchmod(fd, log_mode(access)) == 0 && kept;
  }
  return kept;
}

AppendFileSink::AppendFileSink(const std::string& path, Links links, Access access)
    : path_(path), access_(access), reopen_(access == Access::System) {
  flags_ = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  if (links == Links::Refuse) flags_ |= O_NOFOLLOW;
  fd_ = open_log(path, flags_, access);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  keep_access(fd_, access_);
}

AppendFileSink::AppendFileSink(int fd, const std::string& path, Access access)
    : path_(path), fd_(fd), access_(access) {
  keep_access(fd_, access_);
}

AppendFileSink::~AppendFileSink() { ::close(fd_); }

void AppendFileSink::take_over(int fd) {
  std::lock_guard lock(mutex_);
  struct stat now {};
  struct stat given {};
  if (::fstat(fd_, &now) == 0 && ::fstat(fd, &given) == 0 && now.st_dev == given.st_dev &&
      now.st_ino == given.st_ino) {
    ::close(fd);
    return;
  }
  ::close(fd_);
  fd_ = fd;
  keep_access(fd_, access_);
}

void AppendFileSink::follow_rotation() {
  struct stat named {};
  struct stat open {};
  const int found =
      (flags_ & O_NOFOLLOW) ? ::lstat(path_.c_str(), &named) : ::stat(path_.c_str(), &named);
  if (found == 0 && ::fstat(fd_, &open) == 0 && named.st_dev == open.st_dev &&
      named.st_ino == open.st_ino) {
    return;
  }
  // Moved away or replaced: the name gets a fresh file of the log's own mode. Should that fail,
  // the records go on to the file already open.
  const int fd = open_log(path_, flags_, access_);
  if (fd < 0) return;
  ::close(fd_);
  fd_ = fd;
}

void AppendFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (reopen_) follow_rotation();
  keep_access(fd_, access_);
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // This output fails alone: an exception would keep the record from the outputs after it.
      // Said once on stderr until the file takes records again.
      if (!failing_) {
        const int err = n < 0 ? errno : EIO;
        std::fprintf(stderr, "velm: cannot write the log %s: %s\n", path_.c_str(),
                     std::strerror(err));
        failing_ = true;
      }
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  failing_ = false;
}

}  // namespace velm::logsinks
