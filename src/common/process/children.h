// The children that spawn started and nobody has waited for yet, so that a job asked to stop
// can end them; and the stop itself, after which nothing new starts.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace velm::process {

// Called by spawn for each child it started, and by the waits once they collected one.
void note_child(pid_t pid) noexcept;
void forget_child(pid_t pid) noexcept;

// Sends `sig` to every child not yet waited for: to its whole process group when it leads one
// (a child on a terminal of its own), else to the child. Safe in a signal handler. Signals go
// through each child's pidfd, so a number that was reused meanwhile is never hit.
void signal_children(int sig) noexcept;

// The stop of a job that got `sig`: SIGTERM to every child (signal_children) and, when this
// process leads its process group, to the group; from now on spawn throws
// std::system_error(ECANCELED) instead of starting anything, and a child whose start raced with
// this call gets SIGTERM at once. Only the first call acts. Safe in a signal handler.
void stop_children(int sig) noexcept;
// The signal passed to the first stop_children; 0 while nothing asked to stop.
int children_stopped() noexcept;

// While one lives, SIGINT, SIGTERM and SIGHUP stop the children (stop_children) instead of ending
// this process at once, and a thread of its own then sends SIGTERM to every descendant, those
// that the children started included: the job sees its running child fail, starts nothing more
// and unwinds, so that its markers, locks and half-made files are dealt with as on any failure.
// The earlier dispositions come back at its end. While it lives this process is the subreaper
// of its descendants; at its end after a stop, what still runs below it gets SIGTERM, two
// seconds, then SIGKILL.
class StopOnSignals {
 public:
  StopOnSignals();
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  struct sigaction old_[3];
  bool was_subreaper_ = false;
};

}  // namespace velm::process
