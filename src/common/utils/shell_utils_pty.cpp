#include "common/utils/shell_utils_pty.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ios>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/fs/fd.h"
#include "common/process/children.h"
#include "common/process/shell_split.h"
#include "common/process/spawn.h"
#include "common/text/ascii.h"
#include "common/text/lines.h"
#include "common/text/utf8.h"
#include "common/utils/shell_utils.h"

namespace velm {

// ---- process table ----

void ProcessTable::set(const std::string& token, pid_t pid) {
  std::lock_guard lock(mu_);
  entries_[token] = ProcessEntry{pid, false};
}

std::optional<ProcessEntry> ProcessTable::get(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool ProcessTable::contains(const std::string& token) const { return get(token).has_value(); }

bool ProcessTable::erase(const std::string& token) {
  std::lock_guard lock(mu_);
  return entries_.erase(token) > 0;
}

std::map<std::string, ProcessEntry> ProcessTable::snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

int ProcessTable::reap(const std::string& token, pid_t pid) {
  // Wait without reaping: until the lock below is held the pid stays a zombie, never reused.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitid");
  }
  std::lock_guard lock(mu_);
  int status = process::wait_for(pid);
  if (auto it = entries_.find(token); it != entries_.end() && it->second.pid == pid) {
    it->second.reaped = true;
  }
  return status;
}

bool ProcessTable::signal(const std::string& token, int sig) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end() || it->second.pid <= 0 || it->second.reaped) return false;
  return kill(it->second.pid, sig) == 0;
}

// ---- text rules ----

namespace pty {

bool is_error_line(std::string_view line) {
  const std::string lower = text::lower(line);
  for (const char* word : {"error", "failed", "exception"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string keep_tail(std::string text, std::size_t limit, std::size_t omitted) {
  const std::size_t total = omitted + text.size();
  if (total <= limit) return text;
  auto marker = [](std::size_t bytes) {
    return "...(输出过长，已省略前面的 " + std::to_string(bytes) + " 字节)\n";
  };
  const std::size_t room = limit > marker(total).size() ? limit - marker(total).size() : 0;
  std::size_t from = text.size() - std::min(room, text.size());
  // Start on a character, so that the text stays valid UTF-8.
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return marker(omitted + from) + text.substr(from);
}

void TailLines::push(std::string line) {
  bytes_ += line.size() + (lines_.empty() ? 0 : 1);
  lines_.push_back(std::move(line));
  // A line goes only while a whole limit's worth stays: keep_tail cuts within that.
  while (lines_.size() > 1 && bytes_ - (lines_.front().size() + 1) >= limit_) {
    const std::size_t gone = lines_.front().size() + 1;
    omitted_ += gone;
    bytes_ -= gone;
    lines_.pop_front();
  }
}

std::string TailLines::text() const {
  std::string out;
  out.reserve(bytes_);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  return keep_tail(std::move(out), limit_, omitted_);
}

}  // namespace pty

// ---- runners ----

namespace {

struct Terminal {
  files::Fd master, slave;
};

// Both ends close-on-exec: a child started elsewhere at the same time must not keep our child
// end open, or this run would never see the end of its output.
Terminal open_terminal() {
  Terminal t;
  t.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.master) files::throw_errno("posix_openpt");
  char name[128];
  if (grantpt(t.master.get()) != 0 || unlockpt(t.master.get()) != 0 ||
      ptsname_r(t.master.get(), name, sizeof name) != 0) {
    files::throw_errno("pseudo-terminal");
  }
  t.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.slave) files::throw_errno(std::string("open ") + name);
  return t;
}

std::vector<std::string> command_words(const Command& command) {
  std::vector<std::string> words = std::holds_alternative<std::string>(command)
                                       ? process::shell_split(std::get<std::string>(command))
                                       : std::get<std::vector<std::string>>(command);
  if (words.empty()) throw std::invalid_argument("empty command");
  return words;
}

// Not the terminal's controlling process: no new session, the slave opened with O_NOCTTY.
pid_t start_on(const std::vector<std::string>& argv, int slave) {
  process::SpawnOptions options;
  options.argv = argv;
  options.stdin_fd = options.stdout_fd = options.stderr_fd = slave;
  return process::spawn(options);
}

void write_stdout_line(const std::string& line) {
  files::write_all(STDOUT_FILENO, line + "\n", "standard output");
}

void kill_and_reap(pid_t pid) {
  kill(pid, SIGTERM);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  process::forget_child(pid);
}

// The most of one unfinished line that whole-line reading holds back.
constexpr std::size_t kPendingLineLimit = 64 * 1024;

// Reads the parent end in pieces of at most 1024 bytes until the output ends, each piece decoded
// and split into lines by itself; with `whole_lines`, the text after a piece's last line feed
// waits for the next piece, so that a line or a character cut between two reads comes whole.
template <class OnLine>
void read_lines(int fd, bool keep_ends, OnLine&& on_line, bool whole_lines = false) {
  char buf[1024];
  std::string pending;
  auto emit = [&](std::string_view bytes) {
    for (const auto& line : text::split_lines(utf8::repair(bytes), keep_ends)) on_line(line);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once every holder of the child end has closed it
    const std::string_view piece{buf, static_cast<std::size_t>(n)};
    if (!whole_lines) {
      emit(piece);
      continue;
    }
    pending.append(piece);
    const std::size_t end = pending.rfind('\n');
    if (end != std::string::npos) {
      emit(std::string_view(pending).substr(0, end + 1));
      pending.erase(0, end + 1);
    } else if (pending.size() > kPendingLineLimit) {
      emit(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) emit(pending);
}

// One call of the token-tagged runner, shared with its reader.
struct RunState {
  int master_fd = -1;
  RunAgentHooks* dbus_obj = nullptr;
  std::string token;
  Logger* log = nullptr;
  pty::TailLines stdout_lines;
  pty::TailLines stderr_lines;
  bool master_fd_closed = false;
};

void handle_stream(RunState& s) {
  try {
    read_lines(
        s.master_fd, true,
        [&s](const std::string& line) {
          if (pty::is_error_line(line)) {
            s.stderr_lines.push(line);
            if (s.dbus_obj) s.dbus_obj->velmErrorLogUpdate(s.token, line);
            if (s.log) s.log->error(text::rstrip(line));
          } else {
            s.stdout_lines.push(line);
            if (s.dbus_obj) s.dbus_obj->velmStandardLogUpdate(s.token, line);
            if (s.log) s.log->info(text::rstrip(line));
          }
        },
        /*whole_lines=*/true);
  } catch (const std::exception& e) {
    try {
      if (s.log) s.log->error(std::string("输出处理线程异常: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      if (s.log) s.log->error("输出处理线程异常: unknown error");
    } catch (...) {
    }
  }
  if (!s.master_fd_closed) {
    ::close(s.master_fd);
    s.master_fd_closed = true;
  }
}

// The stream of _dbus_stream, optionally in whole lines.
void stream_lines(int fd, const std::function<void(const std::string&)>& logger_func,
                  bool whole_lines) {
  std::string late_error;
  try {
    read_lines(
        fd, false,
        [&logger_func](const std::string& line) {
          const std::string stripped = text::strip(line);
          if (!stripped.empty()) logger_func(stripped);
        },
        whole_lines);
  } catch (const std::system_error&) {
    // An operating-system error (a sink that cannot write) ends the reader quietly.
  } catch (const std::invalid_argument&) {
  } catch (const std::exception& e) {
    late_error = e.what();
  } catch (...) {
    late_error = "unknown error";
  }
  if (fd > 0) ::close(fd);
  if (!late_error.empty()) std::fprintf(stderr, "output reader failed: %s\n", late_error.c_str());
}

}  // namespace

void ShellUtils::_dbus_stream(int fd, const std::function<void(const std::string&)>& logger_func) {
  stream_lines(fd, logger_func, false);
}

int ShellUtils::run_command_realtime(const Command& command, Logger* log, ProcessTable* processes,
                                     const std::string& token, bool whole_lines) {
  Terminal term = open_terminal();
  pid_t pid = -1;
  std::thread reader;
  try {
    pid = start_on(command_words(command), term.slave.get());
    term.slave.reset();
    if (processes) processes->set(token, pid);
    std::function<void(const std::string&)> sink = write_stdout_line;
    if (log) sink = [log](const std::string& line) { log->info(line); };
    const int fd = term.master.release();
    try {
      reader = std::thread([fd, sink, whole_lines] {
        try {
          stream_lines(fd, sink, whole_lines);
        } catch (...) {
        }
      });
    } catch (...) {
      ::close(fd);
      throw;
    }
    const int status = processes ? processes->reap(token, pid) : process::wait_for(pid);
    pid = -1;
    reader.join();
    return status;
  } catch (...) {
    if (pid > 0 && processes) {
      processes->signal(token, SIGTERM);
      try {
        processes->reap(token, pid);
      } catch (...) {
      }
    } else if (pid > 0) {
      kill_and_reap(pid);
    }
    if (reader.joinable()) reader.join();
    throw;
  }
}

int ShellUtils::run_command_line_realtime(Logger& self_log, const Command& command,
                                          RunAgentHooks* dbus_obj,
                                          const std::optional<std::string>& token, Logger* log) {
  RunState state;
  state.dbus_obj = dbus_obj;
  state.token = token.value_or("");
  state.log = log;
  Terminal term = open_terminal();  // a failure here reaches the caller
  state.master_fd = term.master.get();
  pid_t pid = -1;
  bool recorded = false;
  std::thread reader;
  auto reap = [&] {
    const int status =
        recorded ? dbus_obj->running_processes().reap(state.token, pid) : process::wait_for(pid);
    pid = -1;
    return status;
  };
  try {
    pid = start_on(command_words(command), term.slave.get());
    term.slave.reset();
    if (dbus_obj && !state.token.empty()) {
      dbus_obj->running_processes().set(state.token, pid);
      recorded = true;
      dbus_obj->agent_log().info("[PID] 已更新 token=" + state.token +
                                 " 的进程 PID: " + std::to_string(pid));
    }
    reader = std::thread([&state] {
      try {
        handle_stream(state);
      } catch (...) {
      }
    });
    term.master.release();  // the reader closes it
    const int status = reap();
    reader.join();
    if (dbus_obj) {
      dbus_obj->velmLogFinished(state.token, state.stdout_lines.text(), state.stderr_lines.text());
    }
    return status;
  } catch (const std::exception& e) {
    try {
      self_log.error(std::string("执行命令失败: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      self_log.error("执行命令失败: unknown error");
    } catch (...) {
    }
  }
  // The failure path leaves nothing behind: no open terminal end, no unreaped child, no
  // running reader (it ends with the output).
  try {
    term.slave.reset();
    if (!reader.joinable()) term.master.reset();
    if (pid > 0) reap();
  } catch (...) {
  }
  if (reader.joinable()) reader.join();
  return -1;
}

}  // namespace velm
