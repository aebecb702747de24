#include "common/process/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "common/fs/fd.h"
#include "common/process/children.h"

extern char** environ;

namespace velm::process {
namespace {

std::vector<char*> c_vector(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const auto& w : words) out.push_back(const_cast<char*>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
  posix_spawnattr_t attr;
  Attributes() { posix_spawnattr_init(&attr); }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
};

// The passed descriptors; the lock is held while a child is started, so that none is closed
// (and its number taken by another file) between the look and the start.
std::mutex& passed_lock() {
  static std::mutex lock;
  return lock;
}
std::vector<int>& passed_fds() {
  static std::vector<int> fds;
  return fds;
}

// The passed descriptors from `first` on, in order.
std::vector<int> passed_from(int first) {
  std::vector<int> fds;
  for (int fd : passed_fds()) {
    if (fd >= first) fds.push_back(fd);
  }
  std::sort(fds.begin(), fds.end());
  fds.erase(std::unique(fds.begin(), fds.end()), fds.end());
  return fds;
}

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

// The signals this process ignores, as the kernel shows them (bit n-1 for signal n); none when
// that cannot be read. Read through a small chunk, not files::read_all: that sizes a file without
// a size, as procfs files are, at 64 KiB, pages every start would fault in for 1.5 KB.
std::optional<std::uint64_t> ignored_signals() {
  const files::Fd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
  }
  if (n < 0) return std::nullopt;
  const std::size_t at = text.find("\nSigIgn:");
  if (at == std::string::npos) return std::nullopt;
  const char* begin = text.c_str() + at + 8;
  while (*begin == ' ' || *begin == '\t') ++begin;
  std::uint64_t mask = 0;
  const char* end = text.c_str() + text.size();
  const auto [last, error] = std::from_chars(begin, end, mask, 16);
  if (error != std::errc() || last == begin || (last != end && *last != '\n')) return std::nullopt;
  return mask;
}

}  // namespace

PassedFd::PassedFd(int fd) : fd_(fd) {
  const std::lock_guard hold(passed_lock());
  passed_fds().push_back(fd);
}

PassedFd::~PassedFd() {
  const std::lock_guard hold(passed_lock());
  auto& fds = passed_fds();
  const auto at = std::find(fds.begin(), fds.end(), fd_);
  if (at != fds.end()) fds.erase(at);
}

pid_t spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn");
  if (children_stopped() != 0) {
    throw std::system_error(ECANCELED, std::generic_category(),
                            "not starting " + options.argv[0] + ": the job was asked to stop");
  }
  FileActions fa;
  // dup2 onto the same number clears FD_CLOEXEC (POSIX 2017, glibc), so that case needs nothing
  // else.
  const int wanted[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (wanted[target] < 0) continue;
    check(posix_spawn_file_actions_adddup2(&fa.actions, wanted[target], target), "spawn dup");
  }
  for (const auto& [fd, target] : options.extra_fds) {
    check(posix_spawn_file_actions_adddup2(&fa.actions, fd, target), "spawn dup");
  }
  const std::lock_guard hold(passed_lock());
  int first = std::max(3, options.inherit_fds_through + 1);
  for (int passed : passed_from(first)) {
    // A close of a number that is not open is no error to the C library.
    for (; first < passed; ++first) {
      check(posix_spawn_file_actions_addclose(&fa.actions, first), "spawn close");
    }
    check(posix_spawn_file_actions_adddup2(&fa.actions, passed, passed), "spawn dup");
    first = passed + 1;
  }
  check(posix_spawn_file_actions_addclosefrom_np(&fa.actions, first), "spawn closefrom");
  if (!options.cwd.empty()) {
    check(posix_spawn_file_actions_addchdir_np(&fa.actions, options.cwd.c_str()), "spawn chdir");
  }

  Attributes at;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  check(posix_spawnattr_setflags(&at.attr, flags), "spawn attributes");
  check(posix_spawnattr_setsigdefault(&at.attr, &all), "spawn attributes");
  check(posix_spawnattr_setsigmask(&at.attr, &none), "spawn attributes");

  auto argv = c_vector(options.argv);
  std::vector<char*> envp;
  if (options.env) envp = c_vector(*options.env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa.actions, &at.attr, argv.data(),
                        options.env ? envp.data() : environ);
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "cannot start " + options.argv[0]);
  }
  note_child(pid);
  return pid;
}

void exec_in_place(const SpawnOptions& options) {
  if (options.argv.empty() || options.stdin_fd >= 0 || options.stdout_fd >= 0 ||
      options.stderr_fd >= 0 || !options.cwd.empty() || options.new_session ||
      !options.extra_fds.empty()) {
    throw std::system_error(EINVAL, std::generic_category(), "exec in place");
  }
  const std::string shown = "cannot start " + options.argv[0];
  // Close-on-exec rather than closed: a failed exec still has the log open to report it.
  const unsigned first = static_cast<unsigned>(std::max(3, options.inherit_fds_through + 1));
  if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), shown);
  }
  {
    const std::lock_guard hold(passed_lock());
    for (int passed : passed_from(static_cast<int>(first))) {
      if (::fcntl(passed, F_SETFD, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), shown);
      }
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  // The exec resets caught signals itself; only the ignored ones would reach the program. The C
  // library's own signals refuse the call; they are not the caller's to pass on.
  const std::optional<std::uint64_t> ignored = ignored_signals();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!ignored || sig > 64 || (*ignored >> (sig - 1) & 1U)) ::sigaction(sig, &fallback, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // What stdio holds would be lost with the process image.
  std::fflush(nullptr);
  auto argv = c_vector(options.argv);
  if (options.env) {
    auto envp = c_vector(*options.env);
    ::execvpe(argv[0], argv.data(), envp.data());
  } else {
    ::execvp(argv[0], argv.data());
  }
  throw std::system_error(errno, std::generic_category(), shown);
}

int decode_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  forget_child(pid);
  return decode_status(status);
}

}  // namespace velm::process
