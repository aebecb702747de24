// Which descriptors a child keeps.
#include "common/process/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace velm::test
