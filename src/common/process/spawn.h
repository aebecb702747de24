// The one spawn facility for child processes, and exit-status decoding.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velm::process {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no "/"
  int stdin_fd = -1;              // -1: inherit the caller's descriptor
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; absent: inherit
  std::string cwd;                              // empty: inherit
  bool new_session = false;                     // setsid() in the child
  // Descriptors 3 to this one stay open in the child as the caller has them (those without
  // close-on-exec): CUPS hands its filters descriptors 3 to 6. 2: none.
  int inherit_fds_through = 2;
  // (descriptor, number) pairs put in place after 0, 1 and 2, in order: the child holds each
  // descriptor under its number (a CUPS filter's back and side channels on 3 and 4).
  std::vector<std::pair<int, int>> extra_fds;
};

// While one lives, every child that spawn starts and every exec_in_place keeps `fd` open under
// its own number, whatever else is closed: crun reads its run's configuration through
// /proc/self/fd/<n>, a file that no other process can name or replace. The descriptor stays
// close-on-exec in this process. The owner ends this before it closes the descriptor.
class PassedFd {
 public:
  explicit PassedFd(int fd);
  ~PassedFd();
  PassedFd(const PassedFd&) = delete;
  PassedFd& operator=(const PassedFd&) = delete;

 private:
  int fd_;
};

// Starts a child with every descriptor but 0, 1 and 2 (and those asked for, and the passed ones)
// closed and default signal dispositions.
// Throws std::system_error when the child cannot be started.
pid_t spawn(const SpawnOptions& options);

// Runs options.argv (with options.env, inherit_fds_through) in place of this process, set up as
// spawn sets up a child: descriptors past the inherited (and passed) ones closed on the exec,
// default signal dispositions, nothing blocked. The other options must be left as they are. Returns
// never; throws std::system_error when the program cannot be started (the dispositions stay reset).
[[noreturn]] void exec_in_place(const SpawnOptions& options);

// Exit code (0..255) or the negated signal number; never a raw wait status.
int decode_status(int wait_status);

// Waits for the child (retrying on EINTR) and decodes its status.
int wait_for(pid_t pid);

}  // namespace velm::process
