/*
 * Runs a program, captures what it writes and returns its decoded exit status. The public runners
 * share one path: it makes the pipes, spawns the child on their far ends, closes this process's
 * copies of those ends, moves data through a poll loop and finally waits for the child. One
 * variant captures standard error apart, another turns a status other than 0 into an exception
 * carrying the words, status and output.
 */
#include "common/process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/fs/fd.h"
#include "common/process/shell_quote.h"
#include "common/process/spawn.h"

namespace velm::process {
namespace {

using files::Fd;

struct Pipe {
  Fd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) files::throw_errno("cannot create a pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

// Feeds the input and drains the outputs together, so that no side can block another.
void exchange(Fd& out, Fd& err, Fd& in, std::string_view input, std::string& output,
              std::string& error) {
  // A blocking write of input larger than the pipe's free space would stall here while the child
  // waits for its output to be drained.
  if (in) ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
  char buf[65536];
  const auto drain = [&buf](Fd& fd, short revents, std::string& into) {
    // A hangup can come with data still in the pipe, so it leads to a read as well; the end is
    // closed once read returns 0 or fails for good.
    if (!(revents & (POLLIN | POLLERR | POLLHUP))) return;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
  };
  while (out || err) {
    // poll skips a negative descriptor and leaves its revents at 0, so a closed stream keeps its
    // slot without causing work.
    pollfd fds[3] = {{out ? out.get() : -1, POLLIN, 0},
                     {err ? err.get() : -1, POLLIN, 0},
                     {in ? in.get() : -1, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      files::throw_errno("cannot wait for a command");
    }
    if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
      const ssize_t n = ::write(in.get(), input.data(), input.size());
      if (n >= 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EINTR) {
        input = {};  // the child stopped reading (EPIPE): what it did not take is dropped
      }
      if (input.empty()) in.reset();
    }
    drain(out, fds[0].revents, output);
    drain(err, fds[1].revents, error);
  }
}

// A write to a child that has gone must fail with EPIPE, not end this process.
class IgnorePipeSignal {
 public:
  IgnorePipeSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~IgnorePipeSignal() {
    // A SIGPIPE raised meanwhile belongs to this thread's writes: drop it before unblocking.
    sigset_t pending;
    sigpending(&pending);
    // If the caller already had SIGPIPE blocked, a pending one may be the caller's own and is left
    // alone.
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      const timespec zero{0, 0};
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, SIGPIPE);
      sigtimedwait(&only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

// Both runners: with `split`, standard error goes to its own pipe.
SplitRunResult run_child(const std::vector<std::string>& argv, const RunOptions& options,
                         bool split) {
  Pipe out = make_pipe();
  Pipe err, in;
  if (split) err = make_pipe();
  if (options.input) in = make_pipe();
  SpawnOptions spawn_options;
  spawn_options.argv = argv;
  spawn_options.stdout_fd = out.write.get();
  if (split) {
    spawn_options.stderr_fd = err.write.get();
  } else if (options.merge_stderr) {
    spawn_options.stderr_fd = out.write.get();
  }
  if (options.input) spawn_options.stdin_fd = in.read.get();
  const pid_t pid = spawn(spawn_options);
  // These copies must go before the exchange: while this process holds a write end, the read end
  // never reports end of file and the loop would not finish.
  out.write.reset();
  err.write.reset();
  in.read.reset();
  SplitRunResult result{0, {}, {}};
  try {
    IgnorePipeSignal guard;
    exchange(out.read, err.read, in.write, options.input ? *options.input : std::string_view(),
             result.output, result.error);
  } catch (...) {
    // The pipes are closed before the wait, since a child blocked on a full pipe would otherwise
    // never end and the wait would hang.
    in.write.reset();
    out.read.reset();
    err.read.reset();
    wait_for(pid);
    throw;
  }
  result.status = wait_for(pid);
  return result;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  SplitRunResult r = run_child(argv, options, false);
  return {r.status, std::move(r.output)};
}

SplitRunResult run_split(const std::vector<std::string>& argv, const RunOptions& options) {
  return run_child(argv, options, true);
}

namespace {

std::string describe(const std::vector<std::string>& argv, int status, const std::string& output) {
  std::string text =
      "command " + join_quoted(argv) + " ended with status " + std::to_string(status);
  if (!output.empty()) text += ": " + output;
  return text;
}

}  // namespace

// The base is initialised first, so the message is built from the words before they are moved into
// argv.
CommandError::CommandError(std::vector<std::string> words, int exit_status,
                           const std::string& output)
    : std::runtime_error(describe(words, exit_status, output)),
      argv(std::move(words)),
      status(exit_status) {}

RunResult run_checked(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result = run(argv, options);
  if (result.status != 0) throw CommandError(argv, result.status, result.output);
  return result;
}

}  // namespace velm::process
