// Output pieces shared by Log and FixedLog: the record formats and an appending file writer.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>

namespace velm::logsinks {

// "YYYY-MM-DD HH:MM:SS,mmm - velm - LEVEL - message" with upper-case level names.
std::unique_ptr<spdlog::formatter> process_formatter();
// "YYYY-MM-DD HH:MM:SS,mmm - message".
std::unique_ptr<spdlog::formatter> fixed_formatter();

// Appends each record with one write(2) on an O_APPEND descriptor, so lines of concurrent
// writers to one file never mix; nothing is buffered, so every record is on disk at once. A
// write that fails loses that record here only, and is reported once on stderr.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  enum class Links { Follow, Refuse };
  // Throws std::system_error (errno of open) when the file cannot be opened.
  AppendFileSink(const std::string& path, Links links);
  // Takes over `fd`, a descriptor opened for appending to `path`.
  AppendFileSink(int fd, const std::string& path);
  ~AppendFileSink() override;
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::string path_;
  int fd_;
  bool failing_ = false;  // guarded by the sink's mutex
};

}  // namespace velm::logsinks
