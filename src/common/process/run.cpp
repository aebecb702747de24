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

// Feeds the input and drains the output together, so that neither side can block the other.
std::string exchange(Fd& out, Fd& in, std::string_view input) {
  std::string output;
  if (in) ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
  char buf[65536];
  while (out) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {in ? in.get() : -1, POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      files::throw_errno("cannot wait for a command");
    }
    if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) {
      const ssize_t n = ::write(in.get(), input.data(), input.size());
      if (n >= 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EINTR) {
        input = {};  // the child stopped reading (EPIPE): what it did not take is dropped
      }
      if (input.empty()) in.reset();
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        out.reset();
      }
    }
  }
  return output;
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

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  Pipe out = make_pipe();
  Pipe in;
  if (options.input) in = make_pipe();
  SpawnOptions spawn_options;
  spawn_options.argv = argv;
  spawn_options.stdout_fd = out.write.get();
  if (options.merge_stderr) spawn_options.stderr_fd = out.write.get();
  if (options.input) spawn_options.stdin_fd = in.read.get();
  const pid_t pid = spawn(spawn_options);
  out.write.reset();
  in.read.reset();
  std::string output;
  try {
    IgnorePipeSignal guard;
    output = exchange(out.read, in.write, options.input ? *options.input : std::string_view());
  } catch (...) {
    in.write.reset();
    out.read.reset();
    wait_for(pid);
    throw;
  }
  return {wait_for(pid), std::move(output)};
}

namespace {

std::string describe(const std::vector<std::string>& argv, int status, const std::string& output) {
  std::string text =
      "command " + join_quoted(argv) + " ended with status " + std::to_string(status);
  if (!output.empty()) text += ": " + output;
  return text;
}

}  // namespace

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
