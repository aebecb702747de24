// The init stand-in on its own: its status, the two files and when they appear, and the
// signals it passes on.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "common/process/spawn.h"
#include "support/support.h"

namespace velm::test {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

pid_t start(const std::string& tini, const Words& args) {
  process::SpawnOptions options;
  options.argv = {tini};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return process::spawn(options);
}

int run(const Words& args, const std::string& tini = TINI_BIN) {
  return process::wait_for(start(tini, args));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool wait_until_exists(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(path);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Tini, TheCommandsStatusInTheFileAndAsItsOwn) {
  const struct {
    const char* name;
    Words command;
    int status;
  } cases[] = {
      {"success", {"true"}, 0},
      {"an exit code", {"sh", "-c", "exit 3"}, 3},
      {"apt's failure", {"sh", "-c", "exit 100"}, 100},
      {"a signal", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {"a signal that cannot be caught", {"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
      {"no such command", {"/nonexistent/command"}, 127},
  };
  for (const auto& build : {TINI_BIN, TINI_HOST_BIN}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(build) + ": " + c.name);
      TempDir dir;
      const std::string pid_file = dir / "trial.pid";
      Words args = {"-s", "-g", "-n", "-P", pid_file, "--"};
      args.insert(args.end(), c.command.begin(), c.command.end());
      const pid_t pid = start(build, args);
      EXPECT_EQ(process::wait_for(pid), c.status);
      EXPECT_EQ(read_file(pid_file), std::to_string(pid) + "\n");
      EXPECT_EQ(read_file(pid_file + ".exitcode"), std::to_string(c.status) + "\n");
      // Nothing else is left beside them.
      EXPECT_EQ(names_in(dir.path()), (Words{"trial.pid", "trial.pid.exitcode"}));
    }
  }
}

TEST(Tini, WithoutAPidFileItWritesNothing) {
  TempDir dir;
  EXPECT_EQ(run({"--", "sh", "-c", "cd " + dir.path().string() + " && exit 4"}), 4);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(Tini, RefusesAnIncompleteCommandLine) {
  TempDir dir;
  const std::string pid_file = dir / "p";
  for (const Words& args : {Words{}, Words{"-s", "-g"}, Words{"-P"}, Words{"-P", pid_file},
                            Words{"-P", pid_file, "--"}, Words{"-x", "true"}}) {
    EXPECT_EQ(run(args), 1) << ::testing::PrintToString(args);
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(Tini, ForwardsSignalsToTheCommand) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    const std::string pid_file = dir / "p";
    const pid_t pid = start(TINI_BIN, {"-s", "-g", "-P", pid_file, "--", "sleep", "30"});
    ASSERT_TRUE(wait_until_exists(pid_file));
    ::kill(pid, sig);
    EXPECT_EQ(process::wait_for(pid), 128 + sig);
    EXPECT_EQ(read_file(pid_file + ".exitcode"), std::to_string(128 + sig) + "\n");
  }
}

// With -g the whole process group of the command gets the signal, a background process of the
// command included; without it only the command itself.
TEST(Tini, WithGroupTheCommandsWholeGroupGetsTheSignal) {
  for (const bool group : {true, false}) {
    SCOPED_TRACE(group ? "-g" : "without -g");
    TempDir dir;
    const std::string bg_file = dir / "bg";
    Words args = {"-s"};
    if (group) args.push_back("-g");
    args.insert(args.end(), {"--", "sh", "-c", "sleep 30 & echo $! > " + bg_file + "; wait"});
    const pid_t pid = start(TINI_BIN, args);
    ASSERT_TRUE(wait_until_exists(bg_file));
    std::this_thread::sleep_for(50ms);  // the line is complete
    const pid_t bg = std::stoi(read_file(bg_file));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(process::wait_for(pid), 128 + SIGTERM);
    // The sleep is no child of ours: once gone, it is reaped by whoever inherited it.
    bool gone = false;
    for (int i = 0; i < 200 && !(gone = !alive(bg)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(gone, group);
    if (!gone) ::kill(bg, SIGKILL);
  }
}

// A waiter that finds the process gone must find the exit-code file: it is complete before
// tini ends.
TEST(Tini, TheExitCodeFileIsCompleteBeforeItEnds) {
  TempDir dir;
  const std::string pid_file = dir / "p";
  for (int i = 0; i < 30; ++i) {
    fs::remove(pid_file + ".exitcode");
    const int code = i % 4;
    const pid_t pid =
        start(TINI_BIN, {"-P", pid_file, "--", "sh", "-c", "exit " + std::to_string(code)});
    siginfo_t info{};
    // Ended, not yet reaped.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(read_file(pid_file + ".exitcode"), std::to_string(code) + "\n") << i;
    EXPECT_EQ(process::wait_for(pid), code);
  }
}

// The pid file is renamed into place whole: a reader never sees it empty or half written, and
// a link planted at either name is replaced, its target untouched.
TEST(Tini, WritesItsFilesWholeAndNeverThroughALink) {
  TempDir dir;
  const std::string pid_file = dir / "p";
  write_file(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", pid_file);
  fs::create_symlink(dir / "victim", pid_file + ".exitcode");

  std::atomic<bool> done{false};
  std::vector<std::string> torn;
  std::thread reader([&] {
    const std::regex whole("[0-9]+\n");
    while (!done) {
      if (fs::is_symlink(pid_file)) continue;
      std::string text;
      try {
        text = read_file(pid_file);
      } catch (const std::exception&) {
        continue;
      }
      if (!std::regex_match(text, whole)) torn.push_back(text);
    }
  });
  for (int i = 0; i < 30; ++i) EXPECT_EQ(run({"-P", pid_file, "--", "true"}), 0);
  done = true;
  reader.join();
  EXPECT_TRUE(torn.empty()) << "'" << torn.front() << "'";
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(pid_file));
  EXPECT_FALSE(fs::is_symlink(pid_file + ".exitcode"));
  EXPECT_EQ(read_file(pid_file + ".exitcode"), "0\n");
  EXPECT_EQ(names_in(dir.path()), (Words{"p", "p.exitcode", "victim"}));
}

// Both builds run in a root that holds nothing but themselves.
TEST(Tini, RunsInAnEmptyRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "chroot needs root";
  for (const auto& build : {TINI_BIN, TINI_HOST_BIN}) {
    SCOPED_TRACE(build);
    TempDir root;
    fs::copy_file(build, root / "tini");
    const auto [status, out] =
        sh("chroot " + root.path().string() + " /tini -s -g -n -P /p -- /missing 2>&1");
    EXPECT_EQ(status, 127) << out;
    EXPECT_EQ(read_file(root / "p.exitcode"), "127\n");
  }
}

}  // namespace
}  // namespace velm::test
