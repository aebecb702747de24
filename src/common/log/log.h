// Log: the process log of a job or service, on the one process-wide logger "velm".
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/log/logger.h"

namespace velm {

enum class LogLevel { INFO, WARNING, ERROR };

// Every Log of a process feeds the same logger: one console output (standard error) for the
// process and one file output per path, so a record is written once to each however many Log
// objects exist. Records read "2024-05-01 09:30:00,125 - velm - INFO - message"; safe from
// any thread.
class Log : public Logger {
 public:
  // Creates missing parent directories of `file`; throws std::runtime_error
  // "Invalid log path: <file>" when they cannot be made, and std::system_error when the file
  // itself cannot be opened for appending.
  explicit Log(const std::string& file, LogLevel level = LogLevel::INFO);

  void info(std::string_view msg) override;
  void warning(std::string_view msg) override;
  void error(std::string_view msg) override;
  void detail(std::string_view msg) override;
  bool info_enabled() const override;
  // Whether the console shows the detail records too (velm --verbose); the files always do.
  static void show_details(bool on);

  // The process-wide logger; outlives every Log.
  std::shared_ptr<spdlog::logger> logger;
};

// FixedLog: the logger of one file (a per-application log). All objects for one path share one
// writer for the whole process; records read "2024-05-01 09:30:00,125 - message" and go to the
// file only.
class FixedLog : public Logger {
 public:
  // Opens `file_path` for appending unless this process already has. The file's name is never
  // followed as a symbolic link: that case throws std::system_error with ELOOP (errc
  // too_many_symbolic_link_levels). A path that failed to open is tried again next time.
  explicit FixedLog(const std::string& file_path);
  // The same with the file opened by the caller: `fd` (appending to `file_path`) becomes the
  // path's writer, or is closed when the path has one already.
  FixedLog(const std::string& file_path, int fd);

  void info(std::string_view msg) override;
  void error(std::string_view msg) override;

  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace velm
