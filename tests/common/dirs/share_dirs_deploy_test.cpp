// Deployment rows of crun containers: which configured entries can be mounted now.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "common/dirs/share_dirs.h"
#include "support/deploy_fixture.h"

namespace velm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order of the rows, so that tests can check which entries were kept and in what order.
std::vector<std::string> sources(const std::vector<MountRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.source);
  return out;
}

// Adds real files below /srv/deploy as sources, and a way to make the placeholders without which
// an entry is left out.
class DeployRows : public DeployFixture {
 protected:
  void SetUp() override {
    DeployFixture::SetUp();
    // A skip inside the base SetUp only returns from that function, so it has to be asked for
    // here; otherwise the lines below would still write to /srv and /etc.
    if (IsSkipped()) return;
    sh("rm -f /etc/orvet-build");
    write_file("/srv/deploy/a.conf", "a");
    write_file("/srv/deploy/b.conf", "b");
    fs::create_directories("/srv/deploy");
    // The link exists but its target does not, so a check that does not follow links would take it
    // for a source.
    fs::create_symlink("/srv/deploy/none", "/srv/deploy/dangling");
  }
  void TearDown() override {
    sh("rm -rf /srv/deploy");
    DeployFixture::TearDown();
  }
  // The placeholder that mount_bind would have made for `relative`.
  void placeholder(const std::string& relative) {
    write_file(std::string(kHostLower) + "/" + relative, "");
  }
};

TEST_F(DeployRows, NeedAnExistingSourceAndPlaceholder) {
  // Only a.conf has both halves. b.conf has a source but no placeholder, while dangling and
  // absent.conf have placeholders but no source that exists.
  deploy("e7", {{"/etc/app", "a.conf", "/srv/deploy"},
                {"/etc/app", "b.conf", "/srv/deploy"},
                {"/etc/app", "dangling", "/srv/deploy"},
                {"/etc/app", "absent.conf", "/srv/deploy"}});
  for (const char* p : {"etc/app/a.conf", "etc/app/dangling", "etc/app/absent.conf"}) {
    placeholder(p);
  }
  const auto rows = ShareDirs("e7").get_conf2_bind_dirs("e7");
  ASSERT_THAT(sources(rows), ElementsAre("/srv/deploy/a.conf"));
  EXPECT_EQ(
      rows[0],
      (MountRow{"/etc/app/a.conf", {"rbind", "ro", "rprivate"}, "/srv/deploy/a.conf", "bind"}));
}

TEST_F(DeployRows, ReadDestinationsWithSeveralLeadingSlashesBelowTheTree) {
  // The placeholder sits at usr/share/a.conf below the tree, so both leading slashes must be
  // dropped before the destination is looked up there.
  deploy("e7", {{"//usr/share", "a.conf", "/srv/deploy"}});
  placeholder("usr/share/a.conf");
  EXPECT_THAT(sources(ShareDirs("e7").get_conf2_bind_dirs("e7")),
              ElementsAre("/srv/deploy/a.conf"));
}

TEST_F(DeployRows, RefuseADestinationThatClimbsOutOfTheTree) {
  // /opt/velm-applications/host/../../etc/a.conf would exist.
  write_file("/opt/etc/a.conf", "");
  // The source exists and so does the file the path climbs to, so only the refusal of ".." can
  // leave the result empty.
  deploy("e7", {{"/../../etc", "a.conf", "/srv/deploy"}});
  EXPECT_THAT(ShareDirs("e7").get_conf2_bind_dirs("e7"), IsEmpty());
  // This directory lies outside /srv/deploy, which is all that this fixture's own TearDown
  // removes.
  sh("rm -rf /opt/etc");
}

// `environment` is the one being started and `release` the one whose entries are deployed and
// asked for; the two differ for shadow. `whiteout` has a meaning only when `upper_copy` is set,
// and `mounted` is the expected result.
struct UpperCase {
  std::string name;
  std::string environment;
  std::string release;
  std::string upper_copy;  // relative to /opt/velm-applications; empty: none
  bool whiteout;
  bool mounted;
};

class OverlayRows : public DeployRows, public ::testing::WithParamInterface<UpperCase> {};

TEST_P(OverlayRows, YieldToTheStartedEnvironmentsOwnCopy) {
  const auto& c = GetParam();
  // The entry goes into the second list and the first stays empty; only the upper copy then
  // decides between one row and none.
  deploy(c.release, {}, {{"/etc/app", "a.conf", "/srv/deploy"}});
  placeholder("etc/app/a.conf");
  if (!c.upper_copy.empty()) {
    const std::string copy = std::string(kApps) + "/" + c.upper_copy;
    if (c.whiteout) {
      // A character device with number 0/0 is how overlayfs marks a deleted file. It has to block
      // the mount just as a real copy does, or the deleted file would come back. mknod does not
      // make parent directories, so they are made first.
      fs::create_directories(fs::path(copy).parent_path());
      ASSERT_EQ(mknod(copy.c_str(), S_IFCHR | 0600, makedev(0, 0)), 0);
    } else {
      write_file(copy, "own");
    }
  }
  EXPECT_EQ(ShareDirs(c.environment).get_conf2_bind_dirs(c.release).size(), c.mounted ? 1u : 0u);
}

// The Shadow rows start "shadow" with entries of e8: a copy in shadow's upper layer blocks the
// mount, one in e8's does not.
INSTANTIATE_TEST_SUITE_P(
    Environments, OverlayRows,
    ::testing::Values(
        UpperCase{"NoCopy", "e7", "e7", "", false, true},
        UpperCase{"OwnCopy", "e7u1", "e7u1", "e7u1/upper/etc/app/a.conf", false, false},
        UpperCase{"OwnWhiteout", "e7u1", "e7u1", "e7u1/upper/etc/app/a.conf", true, false},
        // Each environment is checked against its own upper layer, not e7u1's or shadow's.
        UpperCase{"E7OwnCopy", "e7", "e7", "e7/upper/etc/app/a.conf", false, false},
        UpperCase{"E7IgnoresShadow", "e7", "e7", "shadow/upper/etc/app/a.conf", false, true},
        UpperCase{"ShadowOwnCopy", "shadow", "e8", "shadow/upper/etc/app/a.conf", false, false},
        UpperCase{"ShadowIgnoresE8", "shadow", "e8", "e8/upper/etc/app/a.conf", false, true}),
    [](const auto& row) { return row.param.name; });

TEST_F(DeployRows, BindRowsComeFirstAndSameDestinationsStayTwice) {
  // The same entry in both lists gives two rows; they are not merged, although destination and
  // source are equal.
  deploy("e7", {{"/etc/app", "a.conf", "/srv/deploy"}}, {{"/etc/app", "a.conf", "/srv/deploy"}});
  placeholder("etc/app/a.conf");
  EXPECT_EQ(ShareDirs("e7").get_conf2_bind_dirs("e7").size(), 2u);
}

TEST_F(DeployRows, FollowTheFixedMountsUnlessTheirSourceIsTaken) {
  fs::create_directories("/home");
  // Of the four entries only the first is dropped, because its source "/home" is in the fixed
  // table; hence the "+ 3" below. /one and /two share a source and both stay, as sources are
  // compared with the fixed rows and not among the deployed ones.
  deploy("e7", {{"/deploy", "home", "/"},
                {"/deploy", "home/", "/"},
                {"/one", "a.conf", "/srv/deploy"},
                {"/two", "a.conf", "/srv/deploy"}});
  for (const char* p : {"deploy/home", "one/a.conf", "two/a.conf"}) placeholder(p);

  const ShareDirs dirs("e7");
  // With `true` only the fixed rows are returned, without the deployed ones.
  const auto fixed = dirs.get_bind_dirs(true);
  const auto all = dirs.get_bind_dirs();
  // Must be fatal: the std::equal and the indexes below read `all` on the strength of this size.
  ASSERT_EQ(all.size(), fixed.size() + 3);
  EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), all.begin()));
  // "/home" is a fixed source already; "/home/" is another text.
  EXPECT_EQ(all[fixed.size()].source, "/home/");
  EXPECT_EQ(all[fixed.size() + 1].destination, "/one/a.conf");
  EXPECT_EQ(all[fixed.size() + 2].destination, "/two/a.conf");
  EXPECT_EQ(all.back().type, "bind");
}

}  // namespace
}  // namespace velm::test
