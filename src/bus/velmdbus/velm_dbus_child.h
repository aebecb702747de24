// What the jobs share about their front-end child: its start with one output pipe, and the
// splitting of that output into lines.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fs/fd.h"
#include "common/process/child.h"

namespace velm::job_child {

// The output's lines as they arrive: LF, CR LF and a lone CR each end one; a line that grows
// past `limit` is handed on in pieces. The sink gets each line without its end, and whether it
// had one.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit) : limit_(limit) {}

  template <typename Sink>
  void feed(std::string_view bytes, Sink&& sink) {
    for (char c : bytes) {
      if (skip_lf_) {
        skip_lf_ = false;
        if (c == '\n') continue;
      }
      if (c == '\n' || c == '\r') {
        skip_lf_ = c == '\r';
        sink(take(line_.size()), true);
        continue;
      }
      line_ += c;
      if (line_.size() >= limit_) sink(take(cut_point()), false);
    }
  }
  template <typename Sink>
  void finish(Sink&& sink) {
    if (!line_.empty()) sink(take(line_.size()), false);
  }

 private:
  std::size_t cut_point() const;
  std::string take(std::size_t n);

  std::size_t limit_;
  std::string line_;
  bool skip_lf_ = false;
};

// Starts `argv` (looked up on the service's search path) with its standard output and error on
// one pipe, whose read end goes to `read_end`; standard input is inherited, or /dev/null when
// the service has none. The service's environment, but script runs the command with /bin/sh,
// not with whatever $SHELL the service was started with. The child runs under
// `setpriv --pdeathsig TERM`: when the calling thread or the whole service ends, even by SIGKILL,
// the job gets SIGTERM and ends its own children. Throws std::system_error, also when `argv`'s
// program is not on the search path.
std::shared_ptr<process::Child> spawn_merged(const std::vector<std::string>& argv,
                                             files::Fd& read_end);

// One long-lived thread that runs a job kind's starts in turn. A start lies between the call
// and the child, and a sleeping thread woken for it runs at once, where a new thread waits for
// the scheduler first (milliseconds each on a loaded machine). Its destruction drops the starts
// not yet begun and waits for the one running.
class Starter {
 public:
  Starter();
  ~Starter();
  Starter(const Starter&) = delete;
  Starter& operator=(const Starter&) = delete;
  // Throws std::runtime_error once the starter is being destroyed.
  void post(std::function<void()> start);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> starts_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velm::job_child
