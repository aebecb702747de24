#include "common/log/sinks.h"

#include <fcntl.h>
#include <spdlog/common.h>
#include <spdlog/pattern_formatter.h>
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

AppendFileSink::AppendFileSink(const std::string& path, Links links) : path_(path) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  do {
    fd_ = ::open(path.c_str(), flags, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
}

AppendFileSink::AppendFileSink(int fd, const std::string& path) : path_(path), fd_(fd) {}

AppendFileSink::~AppendFileSink() { ::close(fd_); }

void AppendFileSink::sink_it_(const spdlog::details::log_msg& msg) {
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
