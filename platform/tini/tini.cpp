// tini: the init program that the trial install runs its dry run under. It runs one command in
// its own process group, forwards SIGTERM, SIGINT and SIGHUP to it, reaps it and leaves its pid
// and the command's exit status in files that a waiter outside the container polls. Linked
// statically: it runs in any environment's root.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#ifndef VELM_TINI_NAME
#define VELM_TINI_NAME "tini"
#endif

namespace {

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};

void say(const std::string& what, const std::string& detail = {}) {
  std::string line = VELM_TINI_NAME ": " + what;
  if (!detail.empty()) line += ": " + detail;
  line += "\n";
  // One write, so the line is not torn by the command's own output.
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return;
}

[[noreturn]] void usage() {
  say("usage: tini [-s] [-g] [-n] [-P FILE] [--] COMMAND [ARG]...");
  ::_exit(1);
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// `text` at `path` all at once: a fresh file beside it (created exclusively, so a link planted
// at its name is never followed), then one rename, which replaces a link at `path` itself.
bool write_atomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    say("cannot create a file beside " + path, ::strerror(errno));
    return false;
  }
  const bool ok = write_all(fd, text) && ::fchmod(fd, 0644) == 0;
  const int saved = errno;
  if (::close(fd) != 0 || !ok) {
    say("cannot write " + tmp, ::strerror(ok ? errno : saved));
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    say("cannot rename " + tmp + " to " + path, ::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// The child: its own process group (the terminal's foreground one when it has a terminal),
// the signal state of a fresh process, then the command.
[[noreturn]] void start_command(char** argv, const sigset_t& old_mask) {
  ::setpgid(0, 0);
  if (::isatty(STDIN_FILENO)) {
    // Taking the foreground from the background would stop us with SIGTTOU.
    ::signal(SIGTTOU, SIG_IGN);
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    ::signal(SIGTTOU, SIG_DFL);
  }
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  ::execvp(argv[0], argv);
  const int err = errno;
  say(std::string("cannot run ") + argv[0], ::strerror(err));
  ::_exit(err == ENOENT ? 127 : 126);
}

}  // namespace

int main(int argc, char** argv) {
  bool subreaper = false;
  bool group = false;
  const char* pid_file = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.empty() || arg[0] != '-') break;
    if (arg == "-s") {
      subreaper = true;
    } else if (arg == "-g") {
      group = true;
    } else if (arg == "-n") {
      // Accepted: nothing to turn off here.
    } else if (arg == "-P") {
      if (++i == argc) usage();
      pid_file = argv[i];
    } else {
      usage();
    }
  }
  if (i == argc) usage();
  char** command = argv + i;

  if (subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    say("cannot become a subreaper", ::strerror(errno));
  }

  // Signals are taken one by one below; none may arrive while nobody is waiting for it.
  sigset_t wanted, old_mask;
  ::sigemptyset(&wanted);
  ::sigaddset(&wanted, SIGCHLD);
  for (int sig : kForwarded) ::sigaddset(&wanted, sig);
  ::sigprocmask(SIG_BLOCK, &wanted, &old_mask);

  if (pid_file && !write_atomically(pid_file, std::to_string(::getpid()) + "\n")) return 1;

  const pid_t child = ::fork();
  if (child < 0) {
    say("cannot fork", ::strerror(errno));
    return 1;
  }
  if (child == 0) start_command(command, old_mask);
  // Both sides set the group, so that it exists before the first signal is forwarded.
  ::setpgid(child, child);

  int status = 0;
  for (bool running = true; running;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&wanted, &info);
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) {
      ::kill(group ? -child : child, sig);
      continue;
    }
    // The command and whatever this subreaper inherited.
    for (;;) {
      int st = 0;
      const pid_t done = ::waitpid(-1, &st, WNOHANG);
      if (done <= 0) break;
      if (done == child) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        running = false;
      }
    }
  }

  // Complete before this process ends: a waiter that finds us gone finds the file.
  if (pid_file)
    write_atomically(std::string(pid_file) + ".exitcode", std::to_string(status) + "\n");
  return status;
}
