// A job asked to stop: its running children end (a child leading a group of its own with its
// whole group), nothing new starts, and the stop is remembered by its signal. Each case runs in
// a fresh process: a stop lasts for the rest of the process.
#include "common/process/children.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "common/process/child.h"
#include "common/process/spawn.h"
#include "support/fresh_process.h"
#include "support/support.h"

namespace velm::process {
namespace {

using namespace std::chrono_literals;

// Starts a sleeper of its own session with a grandchild, stops on `args[0]`, reports.
VELM_FRESH_CASE(stop_on_signal) {
  const int sig = std::stoi(args.at(0));
  test::TempDir tmp("velm-children");
  const std::string grandchild = (tmp / "grandchild").string();
  SpawnOptions leader;
  leader.argv = {"/bin/sh", "-c", "sleep 60 & echo $! > " + grandchild + "; wait"};
  leader.new_session = true;
  Child group(leader);
  SpawnOptions plain;
  plain.argv = {"sleep", "60"};
  const pid_t lone = spawn(plain);
  // A child in our group whose own child ignores what the child gets, as a container's
  // processes behind crun: only the sweep of the descendants reaches it.
  const std::string hidden = (tmp / "hidden").string();
  SpawnOptions shielding;
  shielding.argv = {"/bin/sh", "-c", "sleep 60 & echo $! > " + hidden + "; trap '' TERM; wait"};
  const pid_t shield = spawn(shielding);
  for (int i = 0;
       i < 200 && !(std::filesystem::exists(grandchild) && std::filesystem::exists(hidden)); ++i) {
    usleep(10000);
  }
  const pid_t grand = std::stoi(test::read_file(grandchild));
  const pid_t behind = std::stoi(test::read_file(hidden));

  StopOnSignals stop;
  if (children_stopped() != 0) return 10;
  ::raise(sig);  // as the terminal or a `kill` would send it
  const auto began = std::chrono::steady_clock::now();
  const int lone_status = wait_for(lone);
  const int group_status = group.wait();
  const bool grand_gone = test::process_gone_soon(grand);
  const bool behind_gone = test::process_gone_soon(behind);
  // The shell itself ignores SIGTERM; it ends once its sleep has.
  const int shield_status = wait_for(shield);
  const auto took = std::chrono::steady_clock::now() - began;
  std::string refused = "started";
  try {
    spawn(plain);
  } catch (const std::system_error& e) {
    refused = e.code().value() == ECANCELED ? "refused" : e.what();
  }
  std::printf("stopped=%d lone=%d group=%d grandchild=%s behind=%s/%d %s %s\n", children_stopped(),
              lone_status, group_status, grand_gone ? "gone" : "alive",
              behind_gone ? "gone" : "alive", shield_status, took < 4s ? "soon" : "late",
              refused.c_str());
  return 0;
}

TEST(Children, AStopEndsEveryChildAndStartsNothingMore) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const RunResult r = test::run_fresh("stop_on_signal", {std::to_string(sig)});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "stopped=" + std::to_string(sig) +
                            " lone=-15 group=-15 grandchild=gone behind=gone/0 soon refused\n");
  }
}

// A child that leaves behind a process deaf to SIGTERM and ends, as crun stopped before its
// container: the orphan stays ours, and the stop's end takes it down all the same.
VELM_FRESH_CASE(stop_ends_orphans) {
  test::TempDir tmp("velm-children");
  const std::string orphan = (tmp / "orphan").string();
  SpawnOptions leaving;
  leaving.argv = {"/bin/sh", "-c",
                  "(trap '' TERM; while :; do sleep 1; done) & echo $! > " + orphan};
  pid_t left = 0;
  {
    StopOnSignals stop;
    wait_for(spawn(leaving));
    left = std::stoi(test::read_file(orphan));
    ::raise(SIGTERM);
    for (int i = 0; i < 100 && children_stopped() == 0; ++i) usleep(10000);
  }
  std::printf("%s\n", test::process_gone_soon(left) ? "gone" : "alive");
  return 0;
}

TEST(Children, AStopEndsWhatItsChildrenLeftBehind) {
  const RunResult r = test::run_fresh("stop_ends_orphans");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "gone\n");
}

// Nothing asked to stop: a child that ended long ago is forgotten, and its number reused by
// another process is never signalled.
VELM_FRESH_CASE(reaped_children_are_forgotten) {
  SpawnOptions quick;
  quick.argv = {"true"};
  for (int i = 0; i < 300; ++i) wait_for(spawn(quick));  // more than there are slots
  SpawnOptions slow;
  slow.argv = {"sleep", "60"};
  Child sleeper(slow);
  signal_children(SIGTERM);
  std::printf("%d\n", sleeper.wait());
  return 0;
}

TEST(Children, WaitedForChildrenLeaveTheTable) {
  const RunResult r = test::run_fresh("reaped_children_are_forgotten");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "-15\n");
}

}  // namespace
}  // namespace velm::process
