// The waits of the trial against a small writer process that writes the pid file and the
// exit-code file on its own schedule. Times are bounded coarsely, each below what the wrong
// behaviour would take (5 s): these are behaviour rows, not timings.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "common/process/spawn.h"
#include "install/trialrun/trial_run.h"
#include "support/support.h"

namespace velm::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Paths {
  std::string pid_file, exitcode_file;
  pid_t writer = -1;
};

// "nothing", the number, or "WRITER" for the writer's own pid.
std::string shown(const Paths& p, std::optional<pid_t> pid) {
  if (!pid) return "nothing";
  return *pid == p.writer ? "WRITER" : std::to_string(*pid);
}
std::string shown(std::optional<std::string> text) { return text ? "'" + *text + "'" : "nothing"; }

using Wait = std::function<std::string(const Paths&)>;

Wait pid_wait(double timeout = 5) {
  return [timeout](const Paths& p) {
    return shown(p, TrialRun::wait_for_pid_file(p.pid_file, timeout));
  };
}
Wait file_wait(std::optional<double> timeout) {
  return [timeout](const Paths& p) { return shown(TrialRun::wait_for_file(p.pid_file, timeout)); };
}
Wait exit_wait(std::optional<double> exit_timeout = std::nullopt,
               std::optional<std::chrono::milliseconds> command_ends_after = std::nullopt) {
  return [=](const Paths& p) {
    TrialRun::CommandEnd ended;
    if (command_ends_after) {
      ended = [until = Clock::now() + *command_ends_after](std::chrono::milliseconds bound) {
        std::this_thread::sleep_until(std::min(until, Clock::now() + bound));
        return Clock::now() >= until;
      };
    }
    return std::to_string(
        TrialRun::wait_for_process_exit(p.pid_file, p.exitcode_file, 5, exit_timeout, ended));
  };
}

struct Row {
  const char* name;
  // Shell text of the writer; P and E are the two files, $$ the writer's pid. A file that must
  // not be seen half made is made under another name and moved into place.
  std::string writer;
  Wait wait;
  std::string result;
  double at_least, within;    // seconds the wait took
  bool writer_alive = false;  // the writer still runs when the wait returns
};

TEST(TrialWaits, Table) {
  if (::getuid() != 0) GTEST_SKIP() << "the waits accept root's files only";
  const std::vector<Row> rows = {
      // The pid file.
      {"pid file after 0.3 s", "sleep 0.3; echo $$ > P; sleep 5", pid_wait(), "WRITER", 0.3, 3,
       true},
      {"pid file after 6 s", "sleep 6; echo $$ > P", exit_wait(), "-1", 4.9, 5.9, true},
      {"a final newline", "printf '4242\\n' > P", pid_wait(), "4242", 0, 2.5},
      {"white space only decides at once", "printf ' \\n\\t' > P", pid_wait(), "nothing", 0, 2.5},
      {"a sign", "printf '+7' > P", pid_wait(), "7", 0, 2.5},
      {"digits grouped", "printf '1_000\\n' > P", pid_wait(), "1000", 0, 2.5},
      {"not a number", "printf '42x\\n' > P", pid_wait(), "nothing", 0, 2.5},
      {"pid 0 is none", "echo 0 > P", pid_wait(), "nothing", 0, 2.5},
      {"pid -1 is none", "echo -1 > P", pid_wait(), "nothing", 0, 2.5},
      {"pid 1 is none", "echo 1 > P", pid_wait(), "nothing", 0, 2.5},
      {"no exit wait on pid 0", "echo 0 > P; echo 0 > E", exit_wait(), "-1", 0, 2.5},
      {"a fifo is no file", "mkfifo P; sleep 5", pid_wait(1), "nothing", 1, 3.5, true},
      {"a link is no file", "echo $$ > real; ln -s real P; sleep 5", pid_wait(1), "nothing", 1, 3.5,
       true},
      {"someone else's file", "echo $$ > t; chown 1000 t; mv t P; sleep 5", pid_wait(1), "nothing",
       1, 3.5, true},
      // The file wait itself.
      {"time-out 0 does not look", "echo 5 > P", file_wait(0), "nothing", 0, 0.05},
      {"the text as it is", "printf ' \\n\\t' > P", file_wait(std::nullopt), "' \n\t'", 0, 2.5},
      // The exit-code file.
      {"status while the process lives", "echo $$ > P; sleep 0.5; echo 0 > E; sleep 5", exit_wait(),
       "0", 0.5, 3, true},
      {"a status of apt's", "echo $$ > P; sleep 0.2; echo ' 100 ' > E; sleep 5", exit_wait(), "100",
       0.2, 3, true},
      {"empty file, then the process gone", "echo $$ > P; : > E; sleep 1.5", exit_wait(), "-1", 1.5,
       4.5},
      {"not a number, then the process gone", "echo $$ > P; echo 4x > E; sleep 1.5", exit_wait(),
       "-1", 1.5, 4.5},
      {"exit time-out 0 with the file ready", "echo 0 > E; echo $$ > P; sleep 5", exit_wait(0),
       "-1", 0, 2.5, true},
      {"exit time-out passes", "echo $$ > P; sleep 5", exit_wait(1.5), "-1", 1.5, 3.5, true},
      {"a linked exit-code file", "echo $$ > P; echo 0 > realE; ln -s realE E; sleep 1.5",
       exit_wait(), "-1", 1.5, 4.5},
      {"someone else's exit-code file", "echo $$ > P; echo 0 > t; chown 1000 t; mv t E; sleep 1.5",
       exit_wait(), "-1", 1.5, 4.5},
      // The command that writes the file has ended: a live pid does not keep the wait.
      {"the command ended without the file", "echo $$ > P; sleep 5", exit_wait(std::nullopt, 500ms),
       "-1", 0.5, 3, true},
      {"the command ended after the file", "echo $$ > P; sleep 0.2; echo 3 > E; sleep 5",
       exit_wait(std::nullopt, 2000ms), "3", 0.2, 1.9, true},
  };

  // The rows are independent: they run side by side.
  std::vector<std::thread> threads;
  for (const auto& row : rows) {
    threads.emplace_back([&row] {
      SCOPED_TRACE(row.name);
      TempDir dir("velm-trial-wait");
      Paths p{(dir / "P").string(), (dir / "E").string()};
      process::SpawnOptions options;
      options.argv = {"/bin/sh", "-c", row.writer};
      options.cwd = dir.path().string();
      p.writer = process::spawn(options);
      // Reaped at once when it ends, so that the probe sees it gone.
      std::thread reaper([pid = p.writer] { process::wait_for(pid); });
      const auto start = Clock::now();
      const std::string result = row.wait(p);
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      const bool alive = ::kill(p.writer, 0) == 0;
      ::kill(p.writer, SIGKILL);
      reaper.join();
      EXPECT_EQ(result, row.result);
      EXPECT_GE(took, row.at_least);
      EXPECT_LT(took, row.within);
      if (row.writer_alive) {
        EXPECT_TRUE(alive);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace velm::test
