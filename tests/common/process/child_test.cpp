/*
 * Runs short /bin/sh scripts through Child and checks the status it reports: an exit code as it
 * is, a death by signal as the negative signal number. The status can be asked for by polling or
 * by a blocking wait, from different threads, and both must give the same answer. The last two
 * cases cover a status collected behind the object's back and a program that never starts.
 */
#include "common/process/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace velm::process {
namespace {

using namespace std::chrono_literals;

Child start(const std::string& shell_text) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", shell_text};
  return Child(options);
}

TEST(Child, StatusQueriesAndTheWaitShareOneStatus) {
  struct Row {
    const char* text;
    int status;
  };
  const Row rows[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -9}, {"sleep 0.3; exit 7", 7}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Child child = start(row.text);
    // A poller on another thread collects the status first; the wait still gets it.
    std::thread poller([&] {
      while (!child.try_wait()) std::this_thread::sleep_for(5ms);
    });
    poller.join();
    // The process is already collected here, and the kernel hands out a status once, so these
    // three answers have to come from a kept copy.
    EXPECT_EQ(child.try_wait(), row.status);
    EXPECT_EQ(child.wait(), row.status);
    EXPECT_EQ(child.wait(), row.status);
  }
}

TEST(Child, WaitBlocksUntilTheEndAndSignalsReachOnlyTheChild) {
  // With exec the sleep takes over the shell's pid, so the signal hits it directly instead of a
  // shell that might leave it running.
  Child child = start("exec sleep 30");
  EXPECT_EQ(child.try_wait(), std::nullopt);
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    child.send_signal(SIGTERM);
  });
  // If wait() held up send_signal(), the sleep would run its 30 seconds and the status would be 0.
  EXPECT_EQ(child.wait(), -SIGTERM);
  killer.join();
  EXPECT_NO_THROW(child.send_signal(SIGKILL)) << "after collection a signal goes nowhere";
}

TEST(Child, AStatusTakenElsewhereIsAFailedWait) {
  Child child = start("exit 4");
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid(), &status, 0), child.pid());
  EXPECT_THROW(child.wait(), std::system_error);
}

TEST(Child, AProgramThatCannotStartThrows) {
  SpawnOptions options;
  options.argv = {"/nonexistent/program"};
  EXPECT_THROW(Child{options}, std::system_error);
}

}  // namespace
}  // namespace velm::process
