// The waits of the trial: a pid file and an exit-code file that the init program writes in the
// shared /tmp, polled, and the process probed with signal 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "common/fs/fd.h"
#include "common/text/integer.h"
#include "install/trialrun/trial_run.h"

namespace velm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 100ms;
constexpr auto kProbeInterval = 1s;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The whole text of the file at `path` when it is a root-owned regular file, its name not
// followed as a link. Anyone may write in /tmp: a file of someone else's, or a link to one, is
// not the init program's.
std::optional<std::string> read_trusted(const std::string& path) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return std::nullopt;
  try {
    return files::read_all(fd.get(), path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<int> as_int(const std::string& text) {
  const auto value = text::parse_integer(text);
  if (!value || *value < std::numeric_limits<int>::min() ||
      *value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

}  // namespace

std::optional<std::string> TrialRun::wait_for_file(const std::string& file_path,
                                                   std::optional<double> timeout) {
  const auto start = Clock::now();
  while (!timeout || seconds_since(start) < *timeout) {
    if (auto text = read_trusted(file_path); text && !text->empty()) return text;
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::nullopt;
}

std::optional<pid_t> TrialRun::wait_for_pid_file(const std::string& pid_file, double timeout) {
  const auto text = wait_for_file(pid_file, timeout);
  if (!text) return std::nullopt;
  const auto pid = as_int(*text);
  // 0 and -1 would probe a whole process group or every process, and 1 is init: each would
  // answer for ever.
  if (!pid || *pid <= 1) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

int TrialRun::wait_for_process_exit(const std::string& pid_file, const std::string& exitcode_file,
                                    double pid_timeout, std::optional<double> exit_timeout,
                                    const CommandEnd& command_ended) {
  const auto pid = wait_for_pid_file(pid_file, pid_timeout);
  if (!pid) return -1;
  const auto start = Clock::now();
  auto last_probe = start;
  bool ended = false;
  for (;;) {
    if (exit_timeout && !(seconds_since(start) < *exit_timeout)) return -1;
    if (const auto text = read_trusted(exitcode_file)) {
      if (const auto status = as_int(*text)) return *status;
    }
    // The command that writes the file had ended before this pass: the file is not coming, and
    // the pid may already belong to another process.
    if (ended) return -1;
    if (Clock::now() - last_probe >= kProbeInterval) {
      if (::kill(*pid, 0) != 0) return -1;
      last_probe = Clock::now();
    }
    // The init program writes the file before it exits, so the command's end is the moment to
    // look again: a poll interval's wait there would be most of a short trial's overhead.
    if (command_ended) {
      ended = command_ended(kPollInterval);
    } else {
      std::this_thread::sleep_for(kPollInterval);
    }
  }
}

}  // namespace velm
