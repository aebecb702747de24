// Which descriptors and signal settings a child, or a program run in place, keeps.
#include "common/process/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "support/support.h"

namespace velm::test {
namespace {

TEST(Spawn, DescriptorsAboveTheStandardThreeOnlyWhenAsked) {
  TempDir dir;
  // Descriptors 3..7 without close-on-exec, as CUPS hands them to a filter, and one with it.
  std::vector<int> fds;
  for (int fd = 3; fd <= 7; ++fd) {
    ASSERT_GE(::dup2(STDERR_FILENO, fd), 0);
    fds.push_back(fd);
  }
  const int cloexec = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 5);
  ASSERT_EQ(::dup3(cloexec, 5, O_CLOEXEC), 5);
  ::close(cloexec);
  const std::string probe =
      "for f in 3 4 5 6 7; do [ -e /proc/self/fd/$f ] && printf $f; done; true";
  struct Case {
    int through;
    std::string open;
  };
  for (const Case& c : std::vector<Case>{{2, ""}, {6, "346"}, {4, "34"}}) {
    SCOPED_TRACE(c.through);
    const std::string out_file = (dir / "out").string();
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    process::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", probe};
    options.stdout_fd = out;
    options.inherit_fds_through = c.through;
    const pid_t pid = process::spawn(options);
    EXPECT_EQ(process::wait_for(pid), 0);
    ::close(out);
    EXPECT_EQ(read_file(out_file), c.open);
  }
  for (int fd : fds) ::close(fd);
}

// The program takes over a process that ignores SIGINT, SIGUSR2 and a real-time signal and blocks
// SIGTERM, as a caller in the background hands them on, and has descriptors 3..7 open (5
// close-on-exec).
TEST(ExecInPlace, KeepsWhatSpawnKeepsAndNothingElse) {
  TempDir dir;
  const std::string probe =
      "for f in 3 4 5 6 7; do [ -e /proc/self/fd/$f ] && printf $f; done; "
      "grep -E '^Sig(Ign|Blk)' /proc/self/status | grep -c -v ':\\s*0*$'; true";
  struct Case {
    int through;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{2, "0\n"}, {6, "3460\n"}}) {
    SCOPED_TRACE(c.through);
    const std::string out_file = (dir / "out").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd = 3; fd <= 7; ++fd) ::dup2(STDERR_FILENO, fd);
      ::fcntl(5, F_SETFD, FD_CLOEXEC);
      const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::close(out);
      for (int sig : {SIGINT, SIGUSR2, SIGRTMAX - 1}) ::signal(sig, SIG_IGN);
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      ::sigprocmask(SIG_BLOCK, &term, nullptr);
      process::SpawnOptions options;
      options.argv = {"/bin/sh", "-c", probe};
      options.inherit_fds_through = c.through;
      try {
        process::exec_in_place(options);
      } catch (...) {
      }
      ::_exit(99);
    }
    EXPECT_EQ(process::wait_for(pid), 0);
    EXPECT_EQ(read_file(out_file), c.out);
  }
}

// A passed descriptor (9, close-on-exec, past a gap at 8) reaches a child and a program run in
// place under its number while it is passed, and nothing more does.
TEST(PassedFd, ReachesEveryChildUnderItsNumberWhilePassed) {
  TempDir dir;
  const std::string probe =
      "for f in 3 4 5 6 7 8 9 10; do [ -e /proc/self/fd/$f ] && printf $f; done; true";
  const std::string out_file = (dir / "out").string();
  struct Case {
    bool passed;
    bool in_place;
    int through;
    std::string open;
  };
  for (const Case& c : std::vector<Case>{{false, false, 2, ""},
                                         {true, false, 2, "9"},
                                         {true, false, 4, "349"},
                                         {true, true, 2, "9"},
                                         {false, true, 2, ""}}) {
    SCOPED_TRACE(std::to_string(c.passed) + std::to_string(c.in_place) + std::to_string(c.through));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd = 3; fd <= 7; ++fd) ::dup2(STDERR_FILENO, fd);
      ::close(8);
      ::dup3(STDERR_FILENO, 9, O_CLOEXEC);
      for (int fd = 10; fd <= 12; ++fd) ::close(fd);
      const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::close(out);
      std::optional<process::PassedFd> passed;
      if (c.passed) passed.emplace(9);
      process::SpawnOptions options;
      options.argv = {"/bin/sh", "-c", probe};
      options.inherit_fds_through = c.through;
      try {
        if (c.in_place) process::exec_in_place(options);
        if (process::wait_for(process::spawn(options)) != 0) ::_exit(98);
      } catch (...) {
        ::_exit(99);
      }
      // Close-on-exec still here: other ways of starting a program never see it.
      ::_exit(::fcntl(9, F_GETFD) == FD_CLOEXEC ? 0 : 97);
    }
    EXPECT_EQ(process::wait_for(pid), 0);
    EXPECT_EQ(read_file(out_file), c.open);
  }
}

TEST(ExecInPlace, AMissingProgramThrowsInTheCallingProcess) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    process::SpawnOptions options;
    options.argv = {"/nonexistent/velm-test-program"};
    try {
      process::exec_in_place(options);
    } catch (const std::system_error& e) {
      ::_exit(e.code().value() == ENOENT ? 7 : 8);
    }
    ::_exit(9);
  }
  EXPECT_EQ(process::wait_for(pid), 7);
}

}  // namespace
}  // namespace velm::test
