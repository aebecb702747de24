// Host-lower placeholders for the deployment entries, from a stand-in settings store.
#include <gtest/gtest.h>

#include "common/utils/overlay.h"
#include "support/deploy_fixture.h"

namespace velm::test {
namespace {

// Checks that Overlay::mount_bind turns stored deployment entries into empty files below the
// host-lower tree, and that unsuitable entries create nothing. A test stores entries for an
// edition with deploy(), calls mount_bind and then looks at the paths placeholder() builds. The
// parameterized suite reuses this fixture for entries that must be skipped, including ones that
// would escape through ".." or a link.
class MountBind : public DeployFixture {
 protected:
  void SetUp() override {
    DeployFixture::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the lines below
    // would still write to /srv and delete under /opt and /etc.
    if (IsSkipped()) return;
    write_file("/srv/deploy/x.conf", "host content");
    fs::create_directories("/srv/deploy/subdir");
    // Leftovers here would break the checks for absent paths. Removing the build file also makes
    // the host edition e8, which the shadow test relies on.
    sh("rm -rf /tmp/outside /opt/etc /etc/evil /etc/orvet-build");
    fs::create_directories("/tmp/outside");
  }
  std::string placeholder(const std::string& relative) const {
    return std::string(kHostLower) + "/" + relative;
  }
};

TEST_F(MountBind, GivesFileEntriesAnEmptyPlaceholderWithItsParents) {
  deploy("e7", {{"/etc/app", "x.conf", "/srv/deploy"}},
         {{"//usr//share", "x.conf", "/srv/deploy"}});
  Overlay::mount_bind("e7");
  for (const char* p : {"etc/app/x.conf", "usr/share/x.conf"}) {
    ASSERT_TRUE(fs::is_regular_file(placeholder(p))) << p;
    // The source holds "host content", so a size of 0 proves that nothing was copied.
    EXPECT_EQ(fs::file_size(placeholder(p)), 0u) << p;
  }
}

TEST_F(MountBind, KeepsTheContentOfAnExistingPlaceholder) {
  write_file(placeholder("etc/app/x.conf"), "kept");
  deploy("e7", {{"/etc/app", "x.conf", "/srv/deploy"}});
  Overlay::mount_bind("e7");
  EXPECT_EQ(read_file(placeholder("etc/app/x.conf")), "kept");
}

TEST_F(MountBind, ShadowReadsTheHostEditionsEntries) {
  deploy("e8", {{"/etc/app", "x.conf", "/srv/deploy"}});
  Overlay::mount_bind("shadow");
  EXPECT_TRUE(fs::exists(placeholder("etc/app/x.conf")));
}

struct SkipCase {
  std::string name;
  // Holds target directory, file name and source directory, in that order.
  DeployFixture::Entry entry;
  // Full paths, because the parameters are built outside any fixture object and cannot call
  // placeholder().
  std::vector<std::string> never_created;
};

class MountBindSkips : public MountBind, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(MountBindSkips, CreateNothing) {
  const auto& c = GetParam();
  // Links already in the host-lower tree that a placeholder must not be made through.
  fs::create_directories(placeholder("etc/app"));
  fs::create_directory_symlink("/tmp/outside", placeholder("etc/linked"));
  fs::create_symlink("/tmp/outside/y.conf", placeholder("etc/app/y.conf"));
  // The source must exist, or the dangling-link case would be skipped for a missing source instead
  // of for the link.
  write_file("/srv/deploy/y.conf", "");

  deploy("e7", {c.entry});
  Overlay::mount_bind("e7");
  // symlink_status looks at the entry itself, so even a dangling link left at the path would fail
  // the check.
  for (const auto& p : c.never_created) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
}

// In the climbing case, /opt/velm-applications/host followed by /../../etc comes out at /opt/etc,
// so that is where a stray file would appear.
INSTANTIATE_TEST_SUITE_P(Entries, MountBindSkips,
                         ::testing::Values(SkipCase{"DirectorySource",
                                                    {"/etc/app", "subdir", "/srv/deploy"},
                                                    {"/opt/velm-applications/host/etc/app/subdir"}},
                                           SkipCase{"MissingSource",
                                                    {"/etc/miss", "x.conf", "/srv/none"},
                                                    {"/opt/velm-applications/host/etc/miss"}},
                                           SkipCase{"ClimbsOutOfTheTree",
                                                    {"/../../etc", "x.conf", "/srv/deploy"},
                                                    {"/opt/etc", "/opt/etc/x.conf"}},
                                           SkipCase{"DirectoryLinkOnTheWay",
                                                    {"/etc/linked", "x.conf", "/srv/deploy"},
                                                    {"/tmp/outside/x.conf"}},
                                           SkipCase{"DanglingLinkAtThePlaceholder",
                                                    {"/etc/app", "y.conf", "/srv/deploy"},
                                                    {"/tmp/outside/y.conf"}}),
                         [](const auto& row) { return row.param.name; });

TEST_F(MountBind, ARefusedEntryLeavesTheOthersAlone) {
  // The refused entry comes first, so the second placeholder shows that processing continues after
  // a refusal.
  deploy("e7", {{"/../..", "evil", "/srv/deploy"}, {"/etc/app", "x.conf", "/srv/deploy"}});
  write_file("/srv/deploy/evil", "");
  Overlay::mount_bind("e7");
  EXPECT_FALSE(fs::exists("/opt/evil"));
  EXPECT_TRUE(fs::exists(placeholder("etc/app/x.conf")));
}

}  // namespace
}  // namespace velm::test
