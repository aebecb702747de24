// The process-tree kill on real process trees: what it kills, what it prints, and what another
// user's call may not do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "common/process/run.h"
#include "common/process/spawn.h"
#include "run/envctl/env_ctl.h"
#include "support/fresh_process.h"
#include "support/support.h"

namespace velm::test {
namespace {

// The kill as another program would call it: text from the command line.
VELM_FRESH_CASE(kill_tree) {
  // The pid stays text on its way in, so this child process goes through the same parsing as a
  // caller's input does.
  EnvCtl()._kill_process_tree(args.at(0));
  // The status is 0 whatever the kill printed; a caller learns about denials from the output
  // alone.
  return 0;
}

std::string kill_output(const std::string& pid) {
  return output_of([&] { EnvCtl()._kill_process_tree(pid); });
}

// An int or pid_t converts to long long in preference to std::string, so kill_output(0) lands here
// and does not build a string from a null pointer.
std::string kill_output(long long pid) {
  return output_of([&] { EnvCtl()._kill_process_tree(pid); });
}

// Signal 0 delivers nothing and just tests for existence. EPERM would mean that the process exists
// under another user, so ESRCH alone counts as unused. The id is free at the moment of the probe,
// not reserved.
pid_t unused_pid() {
  for (pid_t id = 30000;; --id) {
    if (::kill(id, 0) != 0 && errno == ESRCH) return id;
  }
}

// A shell tree started by the test (reaped at the end), its descendants' ids written to a file.
class Tree {
 public:
  // Returns once the script has written `descendants` ids, so a test does not start killing while
  // the tree is still growing. A count that is never reached fails the expectation but still
  // leaves a built object, whose destructor cleans up.
  Tree(const std::string& body, std::size_t descendants) {
    ids_ = dir_ / "ids";
    std::string script = body;
    // The search restarts at the front after a replacement, so the path put in must not contain
    // the letters IDS itself.
    for (std::size_t pos; (pos = script.find("IDS")) != std::string::npos;) {
      script.replace(pos, 3, ids_.string());
    }
    root_ = start_session({"/bin/sh", "-c", script});
    // Polls for at most 500 times 10 ms, about 5 seconds of sleeping. The list is rebuilt from the
    // whole file on each pass, so ids seen earlier are not counted twice.
    for (int i = 0; i < 500 && pids_.size() < descendants; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(ids_);
      pids_.clear();
      for (pid_t p; in >> p;) pids_.push_back(p);
    }
    EXPECT_EQ(pids_.size(), descendants);
  }
  // The negative id signals the process group led by the root, which also ends children a test
  // left alive. The wait then reaps the root, a child of this process. Both happen before dir_ is
  // destroyed, while the scripts may still write there.
  ~Tree() {
    ::kill(-root_, SIGKILL);
    ::waitpid(root_, nullptr, 0);
  }
  pid_t root() const { return root_; }
  const std::vector<pid_t>& descendants() const { return pids_; }

 private:
  TempDir dir_;
  fs::path ids_;
  pid_t root_;
  std::vector<pid_t> pids_;
};

class KillTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starts processes as root for another user to face";
  }
};

TEST_F(KillTree, NumbersThatNameNoProcessAreReported) {
  const pid_t unused = unused_pid();
  const std::string u = std::to_string(unused);
  struct Case {
    std::string pid;
    std::string line;
  };
  // White space around the number is dropped and the number is printed in plain form: with u =
  // 30000, "+0030000" prints 30000, and "-0" prints 0. Negative values are refused as invalid, but
  // twenty nines, too large for 64 bits, still count as a number and come back with all their
  // digits as a missing process.
  const std::vector<Case> cases = {
      {"abc", "无效的PID值: abc\n"},
      {"", "无效的PID值: \n"},
      {"12a", "无效的PID值: 12a\n"},
      {"-5", "无效的PID值: -5\n"},
      {" -5 ", "无效的PID值: -5\n"},
      {"0", "进程不存在: 0\n"},
      {"-0", "进程不存在: 0\n"},
      {u, "进程不存在: " + u + "\n"},
      {" " + u + " \n", "进程不存在: " + u + "\n"},
      {"+00" + u, "进程不存在: " + u + "\n"},
      {"99999999999999999999", "进程不存在: 99999999999999999999\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(kill_output(c.pid), c.line) << "[" << c.pid << "]";
  EXPECT_EQ(kill_output(-5), "无效的PID值: -5\n");
  EXPECT_EQ(kill_output(0), "进程不存在: 0\n");
  EXPECT_EQ(kill_output(unused), "进程不存在: " + u + "\n");
}

// The five ids are the first sleep, the inner sleep and its shell, and `true` with its shell. That
// last shell execs sleep without waiting, so the ended `true` stays a zombie. Single quotes leave
// `$!` to the inner shells.
TEST_F(KillTree, KillsTheWholeTreeSilently) {
  // Children, a grandchild, and a child that has already ended (a zombie of its parent).
  Tree tree(
      "sleep 100 & echo $! >>IDS; "
      "sh -c 'sleep 100 & echo $! >>IDS; wait' & echo $! >>IDS; "
      "sh -c 'true & echo $! >>IDS; exec sleep 100' & echo $! >>IDS; wait",
      5);
  const std::string text = " " + std::to_string(tree.root()) + " ";
  EXPECT_EQ(kill_output(text), "");
  EXPECT_TRUE(process_gone_soon(tree.root()));
  for (pid_t p : tree.descendants()) EXPECT_TRUE(process_gone_soon(p)) << p;
}

TEST_F(KillTree, ARootWithoutChildrenGoesSilently) {
  // exec keeps the process id, so the one id written is the root's own; waiting for it shows that
  // the shell has begun its script.
  Tree tree("echo $$ >IDS; exec sleep 100", 1);
  EXPECT_EQ(kill_output(static_cast<long long>(tree.root())), "");
  EXPECT_TRUE(process_gone_soon(tree.root()));
}

TEST_F(KillTree, AnotherUserIsToldEveryDenialAndKillsNothing) {
  Tree tree("sleep 100 & echo $! >>IDS; sleep 100 & echo $! >>IDS; wait", 2);
  // Resolved here because inside the new command /proc/self/exe would name setpriv, not this test
  // program.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto r = process::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
                               "--velm-fresh-case=kill_tree", std::to_string(tree.root())});
  EXPECT_EQ(r.status, 0) << r.output;
  std::string expected;
  for (pid_t p : tree.descendants()) {
    expected += "权限不足，无法杀死子进程: " + std::to_string(p) + "\n";
  }
  expected += "权限不足，无法杀死父进程: " + std::to_string(tree.root()) + "\n";
  // Children in the order of the process table's scan: compare them as a set, the root last.
  std::multiset<std::string> got_lines, want_lines;
  // Multisets keep duplicates, so a denial printed twice for the same child would fail the
  // comparison.
  std::istringstream got(r.output), want(expected);
  for (std::string l; std::getline(got, l);) got_lines.insert(l);
  for (std::string l; std::getline(want, l);) want_lines.insert(l);
  EXPECT_EQ(got_lines, want_lines) << r.output;
  EXPECT_TRUE(r.output.ends_with("无法杀死父进程: " + std::to_string(tree.root()) + "\n"));
  EXPECT_TRUE(process_alive(tree.root()));
  for (pid_t p : tree.descendants()) EXPECT_TRUE(process_alive(p)) << p;
}

TEST_F(KillTree, AProcessTableThatMayNotBeReadIsReported) {
  if (!in_sandbox()) GTEST_SKIP() << "remounts /proc";
  Tree tree("echo $$ >IDS; exec sleep 100", 1);
  // Only this namespace's /proc changes: other users' entries become unreadable.
  ASSERT_EQ(sh("mount -o remount,hidepid=1 /proc").first, 0);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto r = process::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
                               "--velm-fresh-case=kill_tree", std::to_string(tree.root())});
  // Undone before the expectations, so that the liveness check and later tests meet a readable
  // /proc again.
  sh("mount -o remount,hidepid=0 /proc");
  EXPECT_EQ(r.output, "权限不足，无法访问进程: " + std::to_string(tree.root()) + "\n");
  EXPECT_TRUE(process_alive(tree.root()));
}

}  // namespace
}  // namespace velm::test
