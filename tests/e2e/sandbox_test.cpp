// The sandbox must leave the machine's own files as they were.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/support.h"

namespace velm::test {
namespace {

// Changes an existing file and creates new ones in four system directories. The script first
// proves from inside that the writes took effect, since otherwise an untouched host would prove
// nothing.
TEST(Sandbox, WritesInsideVanishAndTheMachineIsUntouched) {
  const std::string sandbox = (source_dir() / "tests/support/sandbox").string();
  const char* paths[] = {"/etc/velm-sandbox-probe", "/opt/velm-sandbox-probe/x",
                         "/var/lock/velm-sandbox-probe", "/usr/velm-sandbox-probe"};
  // Must hold before the sandbox starts, or the same check afterwards could not tell a leak from a
  // leftover.
  for (const char* p : paths) ASSERT_FALSE(fs::exists(p)) << p;
  const std::string etc_before = read_file("/etc/hostname");

  // With set -e a failed write or test ends the script with its status; otherwise only the last
  // command would count. The script may hold no single quote, because it is passed to sh -c inside
  // single quotes.
  std::string script = "set -e; echo changed > /etc/hostname;";
  for (const char* p : paths) {
    script +=
        std::string(" mkdir -p \"$(dirname ") + p + ")\"; echo x > " + p + "; test -f " + p + ";";
  }
  // Command substitution drops the trailing newline, so the comparison is with the bare word. The
  // file system type of / shows that the root really is an overlay.
  script += " test \"$(cat /etc/hostname)\" = changed; test \"$(stat -f -c %T /)\" = overlayfs";
  auto [status, out] = sh(sandbox + " /bin/sh -c '" + script + "'");
  ASSERT_EQ(status, 0) << out;

  for (const char* p : paths) EXPECT_FALSE(fs::exists(p)) << p;
  // mkdir -p also made this parent directory, which the loop does not check.
  EXPECT_FALSE(fs::exists("/opt/velm-sandbox-probe"));
  EXPECT_EQ(read_file("/etc/hostname"), etc_before);
}

// The machine's own cgroup layout, as velm meets it on this host: nothing remounted.
TEST(Sandbox, GivesDevProcAndTheMachinesOwnCgroups) {
  const std::string sandbox = (source_dir() / "tests/support/sandbox").string();
  // The unified path exists only in some cgroup layouts. Where it is missing stat fails, and the
  // final true keeps the status at 0 while the types already printed remain.
  const std::string layout =
      "stat -f -c %T /sys/fs/cgroup /sys/fs/cgroup/unified 2>/dev/null; true";
  const auto [outside_status, outside] = sh(layout);
  // The braces bind the layout command to the && chain. Without them its closing true would run
  // even after a failed test and hide the failure.
  auto [status, out] = sh(sandbox +
                          " /bin/sh -c 'test -c /dev/null && test -d /dev/pts && test -r "
                          "/proc/self/status && { " +
                          layout + "; }'");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, outside);
}

// velm's state and an installed velm stay outside: planted in one sandbox, a sandbox started
// inside it sees a machine that never had velm.
TEST(Sandbox, VelmsOwnStateNeverComesFromTheHost) {
  // Two sandboxes are nested: the first evaluates VELM_TEST_PLANT, whose last command starts the
  // second, which evaluates VELM_TEST_INNER. Passing the scripts as variables spares them a layer
  // of shell quoting for each level. The VELM_SANDBOX variables are unset in between so that the
  // second start does not inherit the state of the first.
  const std::string sandbox = (source_dir() / "tests/support/sandbox").string();
  // The scripts travel in the environment, which the sandbox passes on.
  ::setenv("VELM_TEST_INNER", R"(
    for d in /etc/velm /opt/velm-applications /opt/velm /var/lib/velm /var/log/velm /run/velm; do
      if [ -e $d ]; then echo "seen: $d"; exit 1; fi
    done
    if dpkg-query -W -f='${db:Status-Abbrev}' velm 2>/dev/null | grep -q '^i'; then
      echo "velm is still installed"; exit 1
    fi
    if [ -e /usr/bin/velm ]; then echo "seen: /usr/bin/velm"; exit 1; fi
    # The purge of the host's velm must not take the build's launcher with it.
    if ! cmp -s "$VELM_BINARY_DIR/tools/velm-crun/velm-crun" /usr/libexec/velm/velm-crun; then
      echo "not the build's launcher: /usr/libexec/velm/velm-crun"; exit 1
    fi
  )",
           1);
  ::setenv("VELM_TEST_PLANT", R"(
    set -e
    mkdir -p /etc/velm /opt/velm/shadow /opt/velm-applications/config /var/lib/velm/crun \
      /var/log/velm /run/velm /tmp/stage/DEBIAN /tmp/stage/usr/bin /tmp/stage/usr/libexec/velm
    echo 'systemctl start planted.service' >/etc/velm/systemctl_commands.sh
    echo '{"e7u1": "/var/e7u1"}' >/opt/velm-applications/config/release.json
    printf 'Package: velm\nVersion: 0.0.1\nArchitecture: all\nMaintainer: x <x@velm.invalid>\nDescription: an older velm\n' \
      >/tmp/stage/DEBIAN/control
    printf '#!/bin/sh\necho planted\n' >/tmp/stage/usr/bin/velm
    cp /tmp/stage/usr/bin/velm /tmp/stage/usr/libexec/velm/velm-crun
    chmod 755 /tmp/stage/usr/bin/velm /tmp/stage/usr/libexec/velm/velm-crun
    dpkg-deb --root-owner-group -b /tmp/stage /tmp/velm.deb >/dev/null
    dpkg -i /tmp/velm.deb >/dev/null
    env -u VELM_SANDBOX_INNER -u VELM_SANDBOX_TOP -u VELM_SANDBOX_LAYERS -u VELM_SANDBOX_CWD \
      "$SANDBOX" /bin/bash -c 'eval "$VELM_TEST_INNER"'
  )",
           1);
  ::setenv("SANDBOX", sandbox.c_str(), 1);
  // The inner sandbox is the last command of the planting script, so its status arrives here, and
  // its "seen:" line ends up in the failure message.
  auto [status, out] = sh(sandbox + " /bin/bash -c 'eval \"$VELM_TEST_PLANT\"'");
  EXPECT_EQ(status, 0) << out;
}

TEST(Sandbox, PassesTheExitStatusThrough) {
  const std::string sandbox = (source_dir() / "tests/support/sandbox").string();
  // 7 is neither success nor the common failure status 1, so a status that was merely reduced to
  // pass or fail would be noticed.
  EXPECT_EQ(sh(sandbox + " /bin/sh -c 'exit 7'").first, 7);
}

}  // namespace
}  // namespace velm::test
