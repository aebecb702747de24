// Output pieces shared by Log and FixedLog: the record formats and an appending file writer.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

namespace velm::logsinks {

// "YYYY-MM-DD HH:MM:SS,mmm - velm - LEVEL - message" with upper-case level names.
std::unique_ptr<spdlog::formatter> process_formatter();
// "YYYY-MM-DD HH:MM:SS,mmm - message".
std::unique_ptr<spdlog::formatter> fixed_formatter();

// Who may read a log file. A system log (Log, below /var/log/velm) holds every user's command
// lines and output: mode 0640, owned by root and the group adm when root writes it (Debian's
// rule for /var/log). A user's own log (FixedLog) is theirs alone: 0600.
enum class Access { System, Private };

// The mode a log file of `access` has.
mode_t log_mode(Access access);
// Gives the open log file `fd` its mode (and, for root, a system log root:adm), whatever it had
// when it was opened; what the caller may not change stays. False when it could not be fixed.
bool keep_access(int fd, Access access);

// Appends each record with one write(2) on an O_APPEND descriptor, so lines of concurrent
// writers to one file never mix; nothing is buffered, so every record is on disk at once. A
// write that fails loses that record here only, and is reported once on stderr. Before each
// write the file gets its access back if someone widened it; a system log opened by its path
// (in a directory only root writes) is opened afresh, made with its mode, when its name no
// longer leads to it, as after a rotation.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  enum class Links { Follow, Refuse };
  // Throws std::system_error (errno of open) when the file cannot be opened.
  AppendFileSink(const std::string& path, Links links, Access access);
  // Takes over `fd`, a descriptor opened for appending to `path`.
  AppendFileSink(int fd, const std::string& path, Access access);
  ~AppendFileSink() override;
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

  // The file at `fd` becomes the one written (its name was opened anew, as after a rotation),
  // unless it is the one written already: then `fd` is closed.
  void take_over(int fd);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void follow_rotation();

  std::string path_;
  int fd_;
  Access access_;
  bool reopen_ = false;   // a system log opened by its path: follows a rotation
  int flags_ = 0;         // how it was opened
  bool failing_ = false;  // guarded by the sink's mutex
};

}  // namespace velm::logsinks
