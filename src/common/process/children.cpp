#include "common/process/children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "common/process/process_handle.h"

namespace velm::process {
namespace {

// Enough for any job: one spawn waits for its child before the next starts, but a few run side
// by side (a pty reader, a helper). A child that finds no slot is still started, only not ended
// by a stop.
constexpr int kSlots = 128;

struct Slot {
  std::atomic<pid_t> pid{0};  // 0: free
  std::atomic<int> pidfd{-1};
};

Slot g_slots[kSlots];
std::atomic<int> g_stop_signal{0};

void send(const Slot& slot, int sig) noexcept {
  const pid_t pid = slot.pid.load();
  const int pidfd = slot.pidfd.load();
  if (pid <= 0 || pidfd < 0) return;
  // Alive and not collected: its pid, and so its group id, are still its own.
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) return;
  if (::getpgid(pid) == pid) ::kill(-pid, sig);
}

}  // namespace

void note_child(pid_t pid) noexcept {
  const int saved = errno;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  errno = saved;
  if (pidfd < 0) return;
  for (Slot& slot : g_slots) {
    pid_t expected = 0;
    if (!slot.pid.compare_exchange_strong(expected, pid)) continue;
    slot.pidfd.store(pidfd);
    // A stop that came between the start and this entry did not see the child.
    if (const int sig = g_stop_signal.load()) send(slot, sig);
    return;
  }
  ::close(pidfd);
}

void forget_child(pid_t pid) noexcept {
  for (Slot& slot : g_slots) {
    if (slot.pid.load() != pid) continue;
    const int pidfd = slot.pidfd.exchange(-1);
    slot.pid.store(0);
    if (pidfd >= 0) ::close(pidfd);
    return;
  }
}

void signal_children(int sig) noexcept {
  const int saved = errno;
  for (const Slot& slot : g_slots) send(slot, sig);
  errno = saved;
}

void stop_children(int sig) noexcept {
  int none = 0;
  if (!g_stop_signal.compare_exchange_strong(none, sig)) return;  // stopped once is enough
  const int saved = errno;
  signal_children(SIGTERM);
  // Leading a group of our own (a shell's job, a terminal's session): the descendants that stayed
  // in it, a child's children among them, end too. Our own SIGTERM finds the stop done.
  if (::getpgrp() == ::getpid()) ::kill(0, SIGTERM);
  errno = saved;
}

int children_stopped() noexcept { return g_stop_signal.load(); }

namespace {

constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};
// The write end that wakes the sweeper thread; -1 while no StopOnSignals lives.
std::atomic<int> g_wake{-1};

void on_stop_signal(int sig) {
  stop_children(sig);
  const int saved = errno;
  if (const int fd = g_wake.load(); fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// Sends `sig` to every descendant, reaping those that were ours and have ended; tells how
// many there were.
std::size_t signal_descendants(int sig) {
  std::vector<ProcessHandle> found;
  try {
    found = ProcessHandle::open(::getpid()).descendants();
  } catch (const std::exception&) {
    return 1;  // the table could not be read this time; the next may
  }
  for (const ProcessHandle& p : found) {
    try {
      p.send_signal(sig);
    } catch (const std::exception&) {
      // Gone meanwhile.
    }
  }
  return found.size();
}

// A child's own children stay in its process group and may ignore what reaches the child (a
// container's processes behind crun, a maintainer script behind dpkg): once stopped, every
// descendant gets SIGTERM, again for a few rounds for those started meanwhile. What outlives
// five seconds of it gets SIGKILL: a container's init takes no SIGTERM from outside its
// namespace, and crun waits for it, so the job would wait as long as it ran.
void sweep_descendants(int wake) {
  char byte;
  while (::read(wake, &byte, 1) < 0 && errno == EINTR) {
  }
  for (int round = 0; round < 25; ++round) {
    if (signal_descendants(SIGTERM) == 0 && round > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (int round = 0; round < 25 && signal_descendants(SIGKILL) != 0; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The stop's last word, before the job's process ends: what still runs below it (a container
// whose crun ended, now ours as the subreaper) gets SIGTERM, a moment to end, then SIGKILL.
void end_descendants() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (signal_descendants(SIGTERM) != 0 && std::chrono::steady_clock::now() < deadline) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int round = 0; round < 20 && signal_descendants(SIGKILL) != 0; ++round) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

StopOnSignals::StopOnSignals() {
  // Orphans of the job's children (a container whose crun was stopped) stay below the job, so
  // that a stop still finds them.
  int reaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &reaper) == 0) was_subreaper_ = reaper != 0;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    try {
      std::thread(sweep_descendants, fds[0]).detach();
      g_wake.store(fds[1]);
    } catch (const std::exception&) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  }
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  ::sigemptyset(&stop.sa_mask);
  // Restarted: the job's own reads and waits go on until its child is seen to end.
  stop.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &stop, &old_[i]);
}

StopOnSignals::~StopOnSignals() {
  if (children_stopped() != 0) end_descendants();
  if (!was_subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  for (int i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &old_[i], nullptr);
  // The sweeper keeps its end; it waits on for a stop that no longer comes.
  if (const int fd = g_wake.exchange(-1); fd >= 0) ::close(fd);
}

}  // namespace velm::process
