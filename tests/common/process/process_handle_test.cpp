// Process handles on real processes: opening, the descendants of a tree, and signals that reach
// only the process that was opened.
#include "common/process/process_handle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "common/process/spawn.h"
#include "support/support.h"

namespace velm::process {
namespace {

int error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

// An id that no process has now.
pid_t unused_pid() {
  for (pid_t id = 30000;; --id) {
    if (::kill(id, 0) != 0 && errno == ESRCH) return id;
  }
}

// A child that runs `script` under /bin/sh until it is killed; reaped at the end of the scope.
class Child {
 public:
  explicit Child(const std::string& script) {
    pid_ = test::start_session({"/bin/sh", "-c", script});
  }
  ~Child() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Waits until `path` holds `lines` lines; their words.
std::set<pid_t> wait_for_pids(const std::string& path, std::size_t lines) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::set<pid_t> pids;
    for (pid_t p; in >> p;) pids.insert(p);
    if (pids.size() >= lines) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << path << " never held " << lines << " ids";
  return {};
}

TEST(ProcessHandle, OpensLiveProcessesOnly) {
  const auto self = ProcessHandle::open(::getpid());
  EXPECT_EQ(self.pid(), ::getpid());
  EXPECT_GE(self.fd(), 0);
  // Field 22 of the process's own stat line.
  std::istringstream stat(test::read_file("/proc/self/stat"));
  std::string text = stat.str();
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  EXPECT_EQ(self.start_time(), std::stoull(field));

  struct Case {
    long long pid;
    int error;
  };
  for (const Case& c : std::vector<Case>{
           {-5, EINVAL}, {-1, EINVAL}, {0, ESRCH}, {unused_pid(), ESRCH}, {1LL << 40, ESRCH}}) {
    EXPECT_EQ(error_of([&] { ProcessHandle::open(c.pid); }), c.error) << c.pid;
  }
  // Another start time: the process is not the one asked for.
  EXPECT_EQ(error_of([&] { ProcessHandle::open(::getpid(), self.start_time() + 1); }), ESRCH);
  // A live thread's id has a stat entry of its own, but names no process.
  std::promise<pid_t> tid;
  std::promise<void> done;
  std::thread t([&] {
    tid.set_value(static_cast<pid_t>(::gettid()));
    done.get_future().wait();
  });
  const pid_t thread_id = tid.get_future().get();
  EXPECT_EQ(error_of([&] { ProcessHandle::open(thread_id); }), ESRCH);
  done.set_value();
  t.join();
}

TEST(ProcessHandle, DescendantsComeFromOneScanOfTheWholeTree) {
  test::TempDir dir;
  const std::string ids = (dir / "ids").string();
  // root → sleep, root → sh → sleep: two children and a grandchild.
  Child root("sleep 100 & echo $! >>" + ids + "; sh -c 'sleep 100 & echo $! >>" + ids +
             "; wait' & echo $! >>" + ids + "; wait");
  const std::set<pid_t> expected = wait_for_pids(ids, 3);
  const auto handle = ProcessHandle::open(root.pid());
  std::set<pid_t> found;
  for (const auto& d : handle.descendants()) found.insert(d.pid());
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(ProcessHandle::open(expected.begin().operator*()).descendants().empty());
}

TEST(ProcessHandle, ASignalReachesOnlyTheProcessThatWasOpened) {
  pid_t pid = test::start_session({"sleep", "100"});
  const auto handle = ProcessHandle::open(pid);
  handle.send_signal(0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(error_of([&] { handle.send_signal(SIGKILL); }), ESRCH);
  EXPECT_EQ(error_of([&] { handle.descendants(); }), ESRCH);
}

TEST(ProcessHandle, AnIdTakenOverByAnotherProcessIsNeverSignalled) {
  if (::geteuid() != 0 || !test::in_sandbox()) GTEST_SKIP() << "sets the next process id";
  // Reaps a child, then has the kernel give its id to a new process.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const pid_t old = test::start_session({"sleep", "100"});
    const auto handle = ProcessHandle::open(old);
    ::kill(old, SIGKILL);
    ::waitpid(old, nullptr, 0);
    // Start times count clock ticks: a process started within the old one's tick would carry
    // its start time, which no reader of /proc can tell apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * 1000 / ::sysconf(_SC_CLK_TCK) + 1));
    std::ofstream("/proc/sys/kernel/ns_last_pid") << old - 1 << std::flush;
    const pid_t now = test::start_session({"sleep", "100"});
    if (now != old) {  // another process of the machine took the id first
      ::kill(now, SIGKILL);
      ::waitpid(now, nullptr, 0);
      continue;
    }
    EXPECT_EQ(error_of([&] { handle.send_signal(SIGKILL); }), ESRCH);
    EXPECT_EQ(::kill(now, 0), 0) << "the new process was signalled";
    EXPECT_EQ(error_of([&] { ProcessHandle::open(now, handle.start_time()); }), ESRCH);
    ::kill(now, SIGKILL);
    ::waitpid(now, nullptr, 0);
    return;
  }
  GTEST_SKIP() << "the machine kept taking the id";
}

TEST(ProcStat, ReadsNamesWithSpacesAndParentheses) {
  test::TempDir dir;
  // A command name with ") (" in it: the fields are counted from the last parenthesis.
  const std::string prog = (dir / "a) (b c").string();
  ASSERT_EQ(test::sh("cp /bin/sleep '" + prog + "'").first, 0);
  const pid_t pid = test::start_session({prog, "100"});
  const auto st = read_proc_stat(pid);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ppid, ::getpid());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(read_proc_stat(unused_pid()));
}

}  // namespace
}  // namespace velm::process
