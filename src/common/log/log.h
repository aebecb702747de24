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
// any thread. The files hold every user's command lines and output: each is 0640, root:adm when
// root writes it, kept so at every record and followed to a fresh file after a rotation.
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

  // Makes `file` (and its directories) as a Log makes it, and gives an existing file its
  // access back, without writing to it: for a system log that another program appends to (the
  // install's typescript). Throws std::runtime_error or std::system_error as the constructor.
  static void prepare(const std::string& file);

  // The process-wide logger; outlives every Log.
  std::shared_ptr<spdlog::logger> logger;
};

// FixedLog: the logger of one file (a per-application log). All objects for one path share one
// writer for the whole process; records read "2024-05-01 09:30:00,125 - message" and go to the
// file only. The file is its owner's alone (0600), kept so at every record.
class FixedLog : public Logger {
 public:
  // Opens `file_path` for appending unless this process already has. The file's name is never
  // followed as a symbolic link: that case throws std::system_error with ELOOP (errc
  // too_many_symbolic_link_levels). A path that failed to open is tried again next time.
  explicit FixedLog(const std::string& file_path);
  // The same with the file opened by the caller: `fd` (appending to `file_path`) becomes the
  // path's writer, or is closed when the path's writer has that file already; a different file
  // (the old one moved away, as by a rotation) replaces the one written.
  FixedLog(const std::string& file_path, int fd);

  void info(std::string_view msg) override;
  void error(std::string_view msg) override;

  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace velm
