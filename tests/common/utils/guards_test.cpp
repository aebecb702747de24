// The root guard and the job marker, across real processes, on the real /var/lock.
#include "common/utils/guards.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/errors/errors.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
constexpr const char* kMarker = "/var/lock/velm-install.lock";

// A job class the way the system builds one.
struct Job : RequireRoot, GlobalSingleton {
  static constexpr const char* LOCK_FILE = kMarker;
  // Bases are built in the order they are listed, so RequireRoot can throw before GlobalSingleton
  // touches the marker. Swapping them would let a refused user create or disturb it first.
  explicit Job(bool fail = false) : GlobalSingleton(LOCK_FILE) {
    // By now both bases are complete, so this throw runs their destructors. That is how a job
    // failing in its own constructor still gives the marker back.
    if (fail) throw std::runtime_error("job failed");
  }
};

struct RootOnly : RequireRoot {};

// Folds both kinds of ending into one number: an exit code stays 0 to 255, a death by signal
// becomes negative. SIGKILL therefore reads as -9 and cannot be mistaken for an exit code.
int wait_exit(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

class Guards : public ::testing::Test {
 protected:
  // A failed ASSERT returns at once and gtest then skips the test body, so outside the sandbox, or
  // without root, nothing under /var/lock is removed.
  void SetUp() override {
    ASSERT_TRUE(test::in_sandbox());
    ASSERT_EQ(::geteuid(), 0u);
    fs::remove(kMarker);
  }
};

struct UidCase {
  const char* name;
  uid_t real, effective;
  bool passes;
};

TEST_F(Guards, RealUserIdDecides) {
  const std::vector<UidCase> cases = {
      {"root", 0, 0, true},
      {"real user, effective root", 65534, 0, false},
      {"real root, effective user", 0, 65534, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Each case changes its user ids in a child, so the parent stays root for the next row.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      // The exit code tells the outcomes apart: 0 passed, 10 plus the status for ProcessExit, 90
      // when the ids could not be set, 91 for another exception.
      if (::setresuid(c.real, c.effective, 0) != 0) ::_exit(90);
      try {
        // An effective user other than root cannot write /var/lock, so it is checked alone.
        if (c.effective == 0) {
          Job job;
        } else {
          RootOnly guarded;
        }
        ::_exit(0);
      } catch (const ProcessExit& e) {
        ::_exit(10 + e.status);
      } catch (...) {
        ::_exit(91);
      }
    }
    ::close(out[1]);
    // The parent has closed its own write end, without which read would never report the end.
    // Draining the pipe before waiting also keeps a child from blocking on a full pipe.
    std::string printed;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, n);
    ::close(out[0]);
    const int status = wait_exit(pid);
    if (c.passes) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(printed, "");
    } else {
      // 10 plus an exit status of 1.
      EXPECT_EQ(status, 11);
      EXPECT_EQ(printed, "错误：需要 root 权限\n");
      EXPECT_FALSE(fs::exists(kMarker)) << "refused before the marker";
    }
  }
}

TEST_F(Guards, MarkerLivesWithTheJobAndRefusesASecond) {
  {
    Job job;
    struct stat st {};
    ASSERT_EQ(::lstat(kMarker, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a user who can open it can hold its lock";
    EXPECT_TRUE(GlobalSingleton::marker_held(kMarker));
    // Both jobs live in this one process, so the refusal has to work between two objects and not
    // just between two processes.
    try {
      Job second;
      ADD_FAILURE() << "a second job ran";
    } catch (const VelmError& e) {
      EXPECT_EQ(e.entry(), VelmErrors::SINGLE_ERROR);
    }
    // The refused job must not delete the marker on its way out, since the first job still owns
    // it.
    EXPECT_TRUE(fs::exists(kMarker));
  }
  EXPECT_FALSE(fs::exists(kMarker));
  EXPECT_FALSE(GlobalSingleton::marker_held(kMarker));

  EXPECT_THROW(Job(true), std::runtime_error);
  EXPECT_FALSE(fs::exists(kMarker)) << "a failed job lets go of its marker";
}

TEST_F(Guards, MissingLockDirectoryIsCreated) {
  const fs::path marker = "/var/lock/velm-guard-test/sub/x.lock";
  fs::remove_all("/var/lock/velm-guard-test");
  {
    // Two directory levels are missing here. Afterwards the test asks for the marker file to be
    // gone and says nothing about the directories.
    GlobalSingleton g(marker);
    EXPECT_TRUE(fs::is_regular_file(marker));
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Guards, TwentyRacersGiveExactlyOneWinner) {
  // Nobody writes to the gate. The racers block in read until the last write end is closed, so
  // each child must close its inherited copy or the others would wait forever.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> racers;
  for (int i = 0; i < 20; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // all start together when the gate closes
      try {
        {
          // The winner has to outlast every other attempt. If it let go early, a slow racer could
          // take the free marker and count as a second winner.
          GlobalSingleton g(kMarker);
          ::usleep(1500 * 1000);  // hold it while the others try
        }
        ::_exit(0);
      } catch (const VelmError& e) {
        ::_exit(e.code() == VelmErrors::SINGLE_ERROR.code ? 3 : 4);
      } catch (...) {
        ::_exit(5);
      }
    }
    racers.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // Exit codes 4 and 5 count in neither sum, so an unexpected error shows up as a total below 20.
  int winners = 0, refused = 0;
  for (pid_t pid : racers) {
    const int status = wait_exit(pid);
    winners += status == 0;
    refused += status == 3;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(refused, 19);
  EXPECT_FALSE(fs::exists(kMarker));
}

TEST_F(Guards, KilledHolderIsTakenOverAndLiveHolderIsNot) {
  // The child writes its byte after the guard is built, so a successful read proves that the
  // marker is held before the parent tries.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    GlobalSingleton g(kMarker);
    (void)::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_THROW(GlobalSingleton{kMarker}, VelmError);
  EXPECT_TRUE(fs::exists(kMarker));

  ::kill(holder, SIGKILL);
  // Waiting also makes sure the process is gone and its descriptors are closed, so its lock has
  // been dropped before marker_held looks.
  EXPECT_EQ(wait_exit(holder), -SIGKILL);
  ASSERT_TRUE(fs::exists(kMarker)) << "a killed job leaves its marker";
  EXPECT_FALSE(GlobalSingleton::marker_held(kMarker));
  {
    GlobalSingleton g(kMarker);
    EXPECT_TRUE(GlobalSingleton::marker_held(kMarker));
  }
  EXPECT_FALSE(fs::exists(kMarker));
}

TEST_F(Guards, ForeignMarkersAreRemovedAndRetaken) {
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"symbolic link", [] { fs::create_symlink("/etc/velm-victim", kMarker); }},
      {"file of another user",
       [] {
         test::write_file(kMarker, "");
         ASSERT_EQ(::chown(kMarker, 65534, 65534), 0);
       }},
      {"directory", [] { fs::create_directory(kMarker); }},
      {"named pipe", [] { ASSERT_EQ(::mkfifo(kMarker, 0666), 0); }},
  };
  // The link row points here. Unchanged content shows that taking the marker replaced the link and
  // did not write through it.
  test::write_file("/etc/velm-victim", "keep");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kMarker);
    c.plant();
    {
      GlobalSingleton g(kMarker);
      struct stat st {};
      ASSERT_EQ(::lstat(kMarker, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
    }
    // symlink_status looks at the name itself. Plain exists follows links and would call a
    // dangling one absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kMarker)));
  }
  EXPECT_EQ(test::read_file("/etc/velm-victim"), "keep");
}

// Only a root-owned regular file whose lock is held stands for a running job.
TEST_F(Guards, AForeignMarkerIsNoRunningJob) {
  for (const uid_t owner : {uid_t{0}, uid_t{65534}}) {
    SCOPED_TRACE(owner);
    fs::remove(kMarker);
    test::write_file(kMarker, "");
    ASSERT_EQ(::chown(kMarker, owner, owner), 0);
    const int fd = ::open(kMarker, O_RDONLY);
    // A flock lock belongs to this open file description, so a probe that opens the file again
    // finds it taken even from the same process. Both rows hold the lock and differ in the owner
    // alone.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(GlobalSingleton::marker_held(kMarker), owner == 0);
    ::close(fd);
    // The file is still there but its lock went with the descriptor: existence by itself does not
    // mean a running job.
    EXPECT_FALSE(GlobalSingleton::marker_held(kMarker));
  }
  fs::remove(kMarker);
}

}  // namespace
}  // namespace velm
