// ProcessHandle: one process as it was when opened (id, start time, pidfd), so that a signal
// through it never reaches a process that took over the id.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "common/fs/fd.h"

namespace velm::process {

class ProcessHandle {
 public:
  // Opens the process `pid`. Throws std::system_error: EINVAL for an id below zero, ESRCH when
  // no process has the id (0 and thread ids included), EPERM when its entry may not be read.
  static ProcessHandle open(long long pid);
  // Opens `pid` only while it is the process that started at `start_time` (ESRCH otherwise).
  static ProcessHandle open(long long pid, unsigned long long start_time);

  pid_t pid() const { return pid_; }
  // Clock ticks after boot (field 22 of /proc/<pid>/stat).
  unsigned long long start_time() const { return start_time_; }
  int fd() const { return fd_.get(); }

  // Every descendant through the parent links of one scan of the process table, children before
  // their own children. Throws ESRCH when this process has gone, EPERM when an entry of the
  // table may not be read. A descendant that ends during the scan is left out.
  std::vector<ProcessHandle> descendants() const;

  // Sends `sig` to this very process. Throws std::system_error: ESRCH when it has been reaped,
  // EPERM when the caller may not signal it.
  void send_signal(int sig) const;

 private:
  ProcessHandle(pid_t pid, unsigned long long start_time, files::Fd fd)
      : pid_(pid), start_time_(start_time), fd_(std::move(fd)) {}

  pid_t pid_;
  unsigned long long start_time_;
  files::Fd fd_;
};

// From /proc/<pid>/stat: the parent (field 4) and the start time (field 22); absent when no
// such entry exists. Throws std::system_error on any other failure (EACCES as EPERM).
struct ProcStat {
  pid_t ppid;
  unsigned long long start_time;
};
std::optional<ProcStat> read_proc_stat(pid_t pid);

}  // namespace velm::process
