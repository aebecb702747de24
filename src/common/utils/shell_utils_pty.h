// The pseudo-terminal runners of ShellUtils: the run agent's process table and hooks, and the
// rules by which the token-tagged runner sorts and bounds what it reports.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/logger.h"

namespace velm {

// One command's process: -1 until it has started; kept after the child is reaped, marked so.
struct ProcessEntry {
  pid_t pid = -1;
  bool reaped = false;
  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// Command token to process, safe from any thread. A reaped pid may already belong to another
// process, so nothing here signals it: the runner reaps under the same lock that guards
// `signal`.
class ProcessTable {
 public:
  void set(const std::string& token, pid_t pid);  // a fresh, unreaped entry
  std::optional<ProcessEntry> get(const std::string& token) const;
  bool contains(const std::string& token) const;
  bool erase(const std::string& token);
  std::map<std::string, ProcessEntry> snapshot() const;

  // Waits for the child `pid` to exit, then reaps it and marks the token's entry (when it still
  // holds that pid) in one step. Returns the exit code or the negated signal number.
  int reap(const std::string& token, pid_t pid);
  // Sends `sig` to the token's process when it has started and is not reaped yet.
  bool signal(const std::string& token, int sig) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ProcessEntry> entries_;
};

// What the token-tagged runner uses of the run agent: its log, its process table and its three
// signals. The agent implements it; the runner never reaches the bus otherwise.
class RunAgentHooks {
 public:
  virtual ~RunAgentHooks() = default;
  virtual Logger& agent_log() = 0;                // the agent's `log`
  virtual ProcessTable& running_processes() = 0;  // the agent's `_running_processes`
  virtual void velmStandardLogUpdate(const std::string& token, const std::string& line) = 0;
  virtual void velmErrorLogUpdate(const std::string& token, const std::string& line) = 0;
  virtual void velmLogFinished(const std::string& token, const std::string& stdout_text,
                               const std::string& stderr_text) = 0;
};

namespace pty {

// The most a finished signal's text may hold; the tail is kept. Two of them stay well below
// the bus daemon's message limit (32 MiB by default), which would drop the agent from the bus.
inline constexpr std::size_t FINISHED_TEXT_LIMIT = 4 * 1024 * 1024;

// Holds "error", "failed" or "exception", in any letter case.
bool is_error_line(std::string_view line);
// `text` when it fits in `limit` bytes, else a marker and as much of its tail as fits. A text
// that is itself the tail of a longer one says so with `omitted`, the bytes cut before it.
std::string keep_tail(std::string text, std::size_t limit = FINISHED_TEXT_LIMIT,
                      std::size_t omitted = 0);

// The lines of one output stream as they come, joined with "\n": only as much of the tail is
// held as keep_tail can use, so a command's output never piles up in memory.
class TailLines {
 public:
  explicit TailLines(std::size_t limit = FINISHED_TEXT_LIMIT) : limit_(limit) {}
  void push(std::string line);
  // The lines joined, through keep_tail.
  std::string text() const;

 private:
  std::size_t limit_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;    // of the held lines and the "\n" between them
  std::size_t omitted_ = 0;  // bytes of the lines let go, with their "\n"
};

}  // namespace pty
}  // namespace velm
