// The sandbox must leave the machine's own files as they were.
#include <gtest/gtest.h>

#include "support/support.h"

namespace velm::test {
namespace {

TEST(Sandbox, WritesInsideVanishAndTheMachineIsUntouched) {
  const std::string sandbox = (source_dir() / "tests/support/sandbox").string();
  const char* paths[] = {"/etc/velm-sandbox-probe", "/opt/velm-sandbox-probe/x",
                         "/var/lock/velm-sandbox-probe", "/usr/velm-sandbox-probe"};
  for (const char* p : paths) ASSERT_FALSE(fs::exists(p)) << p;
  const std::string etc_before = read_file("/etc/hostname");

  std::string script = "set -e; echo changed > /etc/hostname;";
  for (const char* p : paths) {
    script += std::string(" mkdir -p \"$(dirname ") + p + ")\"; echo x > " + p + "; test -f " + p + ";";
  }
  script += " test \"$(cat /etc/hostname)\" = changed; test \"$(stat -f -c %T /)\" = overlayfs";
  auto [status, out] = sh(sandbox + " /bin/sh -c '" + script + "'");
  ASSERT_EQ(status, 0) << out;

  for (const char* p : paths) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists("/opt/velm-sandbox-probe"));
  EXPECT_EQ(read_file("/etc/hostname"), etc_before);
}

TEST(Sandbox, GivesDevProcAndUnifiedCgroups) {
  const std::string sandbox = (source_dir() / "tests/support/sandbox").string();
  auto [status, out] = sh(sandbox +
                          " /bin/sh -c 'test -c /dev/null && test -d /dev/pts && test -r "
                          "/proc/self/status && test -f /sys/fs/cgroup/cgroup.controllers'");
  EXPECT_EQ(status, 0) << out;
}

TEST(Sandbox, PassesTheExitStatusThrough) {
  const std::string sandbox = (source_dir() / "tests/support/sandbox").string();
  EXPECT_EQ(sh(sandbox + " /bin/sh -c 'exit 7'").first, 7);
}

}  // namespace
}  // namespace velm::test
