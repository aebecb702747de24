// Child: one started process on a pidfd. Status queries from several threads and the final
// wait share one collected status, so none of them takes it from another.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>

#include "common/fs/fd.h"
#include "common/process/spawn.h"

namespace velm::process {

class Child {
 public:
  // Starts the child through the spawn facility; throws std::system_error when it cannot.
  explicit Child(const SpawnOptions& options);
  ~Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status (or the negated signal number) once the child has ended; absent while it
  // runs. Never blocks.
  std::optional<int> try_wait();
  // Blocks until the child has ended, then gives its status. Throws std::system_error when the
  // status cannot be had (someone else reaped the child).
  int wait();
  // Sends `sig` through the pidfd; nothing once the child has been collected.
  void send_signal(int sig);

 private:
  std::optional<int> collect_locked();

  pid_t pid_;
  files::Fd pidfd_;
  std::mutex mu_;
  std::optional<int> status_;
};

}  // namespace velm::process
