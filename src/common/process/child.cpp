/*
 * Starts a child, holds it through a pidfd and hands its end status to whoever asks. try_wait and
 * wait both go through collect_locked, which reaps the child under mu_ and keeps the result in
 * status_. Later queries get that kept value, and send_signal does nothing once it is set.
 */
#include "common/process/child.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/process/children.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace velm::process {

Child::Child(const SpawnOptions& options) : pid_(spawn(options)) {
  // Our own child cannot be reaped by anyone else before this: its id is still its own.
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!pidfd_) {
    // Saved before kill and wait_for can overwrite it. The child is ended and reaped here because
    // no Child object will exist to do so.
    const int err = errno;
    ::kill(pid_, SIGKILL);
    wait_for(pid_);
    throw std::system_error(err, std::generic_category(), "pidfd_open");
  }
}

std::optional<int> Child::collect_locked() {
  if (status_) return status_;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                  WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw std::system_error(errno, std::generic_category(), "waitid");
  if (info.si_pid == 0) return std::nullopt;  // still running
  forget_child(pid_);
  // Exit code 3 gives 3; death by SIGTERM gives -15.
  status_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  return status_;
}

std::optional<int> Child::try_wait() {
  std::lock_guard lock(mu_);
  return collect_locked();
}

int Child::wait() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (auto status = collect_locked()) return *status;
    }
    // The pidfd reads ready once the child has ended; wait outside the lock.
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "poll on pidfd");
    }
  }
}

void Child::send_signal(int sig) {
  std::lock_guard lock(mu_);
  if (status_) return;
  // ESRCH means the child has ended but is not collected yet, so there is nothing left to signal.
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0 && errno != ESRCH) {
    throw std::system_error(errno, std::generic_category(), "pidfd_send_signal");
  }
}

}  // namespace velm::process
