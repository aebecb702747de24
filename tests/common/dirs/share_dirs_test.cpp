// The fixed mount tables of crun containers and the shared path lists, inside the sandbox.
#include "common/dirs/share_dirs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/support.h"

namespace velm::test {
namespace {

using ::testing::ElementsAre;

// Drops all but the destinations, in table order, since the tests check positions.
std::vector<std::string> destinations(const std::vector<MountEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.destination);
  return out;
}

bool has_destination(const std::vector<MountEntry>& entries, const std::string& d) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const MountEntry& e) { return e.destination == d; });
}

TEST(ShareDirsTables, OnlyAProcessThatIsNotRootGetsTheHostViewRows) {
  // The number of rows depends on the user id, so the 34 below holds only for root.
  ASSERT_EQ(getuid(), 0u);
  EXPECT_EQ(ShareDirs("e7u1").crun_dirs.size(), 34u);

  // Giving up root cannot be undone, so a child does it and the test process stays root for later
  // tests.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // All three ids are set, so that no saved or real id is left as root. The 100 tells this
    // failure apart from the 1 for wrong rows.
    if (setresuid(65534, 65534, 65534) != 0) _exit(100);
    const auto rows = ShareDirs("e7u1").crun_dirs;
    // The size is tested first, so the indexes after it are in range. The six extra rows are 34 to
    // 39 and follow the 34 that root gets.
    const bool ok = rows.size() == 40 && rows[33].destination == "/etc/dpkg/dpkg.cfg" &&
                    rows[34].destination == "/run/host/usr" && rows[34].source == "/usr" &&
                    rows[39].destination == "/usr/share/zoneinfo";
    // _exit leaves without running the exit handlers and buffers copied from the test program,
    // which would repeat its output.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that was killed by a signal fails here too, not just one with a non-zero exit code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ShareDirsTables, TheShadowEnvironmentAloneSharesTheShadowPaths) {
  EXPECT_THAT(ShareDirs("shadow").share_dirs(),
              ElementsAre("/sys", "/run", "/proc", "/home", "/media", "/mnt", "/tmp", "/data",
                          "/etc/timezone", "/etc/apt/sources.list", "/etc/dpkg/plugins",
                          "/opt/vantric.orvet"));
  // The name must match exactly: another case, a suffix or a full path gives the common nine
  // entries without shadow's three more.
  for (const char* other : {"e7u1", "Shadow", "shadow-x", "/opt/velm-applications/shadow"}) {
    auto dirs = ShareDirs(other).share_dirs();
    EXPECT_EQ(dirs.size(), 9u) << other;
    EXPECT_EQ(dirs.back(), "/etc/timezone") << other;
  }
}

struct EntryCase {
  std::string name;
  std::string source;
  bool made;
};

class CreateBindEntry : public ::testing::TestWithParam<EntryCase> {
 protected:
  // Runs once before the first case, so the cases share these files and must not change them.
  static void SetUpTestSuite() {
    fs::create_directories("/tmp/sharedirs");
    // The link points at /tmp/sharedirs/none, which is also the absent path of another case and
    // must therefore never be made.
    fs::create_symlink("/tmp/sharedirs/none", "/tmp/sharedirs/dangling");
    write_file("/tmp/sharedirs/file", "");
  }
};

// Only absolute sources are looked up. "tmpfs" and even "no-such-name" are accepted unseen,
// because a relative name may be a file system type and not a path.
TEST_P(CreateBindEntry, LeavesOutOnlyAbsentAbsolutePaths) {
  if (!in_sandbox()) GTEST_SKIP() << "writes /tmp only inside the sandbox";
  auto entry = ShareDirs::create_bind_entry("/d", {"rbind"}, GetParam().source);
  // Fatal on a mismatch, so the entry is read below only when it was expected and is there.
  ASSERT_EQ(entry.has_value(), GetParam().made);
  if (entry) {
    EXPECT_EQ(*entry, (MountEntry{"/d", {"rbind"}, GetParam().source, "bind"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, CreateBindEntry,
                         ::testing::Values(EntryCase{"ExistingFile", "/tmp/sharedirs/file", true},
                                           EntryCase{"AbsentPath", "/tmp/sharedirs/none", false},
                                           EntryCase{"DanglingLink", "/tmp/sharedirs/dangling",
                                                     false},
                                           EntryCase{"SpecialFileSystem", "tmpfs", true},
                                           EntryCase{"AbsentRelativeName", "no-such-name", true}),
                         [](const auto& row) { return row.param.name; });

TEST(ShareDirsTables, AMountEntryWritesItsKeysInTableOrder) {
  Json j = MountEntry{"/dev", {"nodev", "mode=755"}, "tmpfs", "tmpfs"};
  EXPECT_EQ(
      j.dump(),
      R"({"destination":"/dev","options":["nodev","mode=755"],"source":"tmpfs","type":"tmpfs"})");
}

TEST(ShareDirsTables, InstallMountsAreTheFixedRowsWhoseSourcesExist) {
  if (!in_sandbox()) GTEST_SKIP() << "changes /etc and / only inside the sandbox";
  // Removes the sources of optional rows and then creates two others, so that the rows checked
  // below do not depend on what the machine has.
  sh("rm -rf /cdrom /opt/lumeo /opt/lumeo-tools /opt/vantric.orvet");
  write_file("/etc/x-proj", "");
  write_file("/etc/apt/sources.list", "");

  const auto e7u1 = ShareDirs("e7u1").get_bind_dirs(true);
  // The special file systems always come first, the host's /sys after its cgroup mount.
  const auto d = destinations(e7u1);
  // "/sys" comes twice, at index 1 and 4, so the destinations alone cannot tell the two apart; the
  // types checked next do: a tmpfs first, the bind mount later.
  EXPECT_THAT(std::vector<std::string>(d.begin(), d.begin() + 5),
              ElementsAre("/tmp", "/sys", "/dev", "/sys/fs/cgroup", "/sys"));
  EXPECT_EQ(e7u1[1].type, "tmpfs");
  EXPECT_EQ(e7u1[3].type, "cgroup");
  EXPECT_EQ(e7u1[4].type, "bind");
  EXPECT_TRUE(has_destination(e7u1, "/etc/x-proj"));
  EXPECT_FALSE(has_destination(e7u1, "/cdrom"));
  EXPECT_FALSE(has_destination(e7u1, "/etc/apt/sources.list"));  // a shadow row

  const auto shadow = ShareDirs("shadow").get_bind_dirs(true);
  // The shadow table only adds rows behind the common ones, so the first of them is at index
  // e7u1.size(). In the second, /dev/null is bound over the file, which then reads as empty.
  EXPECT_EQ(shadow.size(), e7u1.size() + 2);  // the /opt rows have no source here
  EXPECT_EQ(shadow[e7u1.size()].destination, "/etc/apt/sources.list");
  EXPECT_EQ(
      shadow[e7u1.size() + 1],
      (MountEntry{
          "/etc/dpkg/dpkg.cfg.d/ostree-guard", {"rbind", "ro", "rprivate"}, "/dev/null", "bind"}));
}

}  // namespace
}  // namespace velm::test
