// remove_dir and make_fresh_dir on real trees under /tmp, with real mounts, in the sandbox.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utils/shell_utils.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Runs ShellUtils::remove_dir and make_fresh_dir as root against trees, links and mounts made at
// fixed paths, then checks what is left on disk. The fixture writes /tmp/outside/keep before a
// test; tests aim links and bind mounts at it, so its text shows whether a removal went through
// one. Because the paths are fixed and shared, a test relies on TearDown having cleared them after
// the one before, and two runs in the same sandbox would collide.
class RemoveDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::in_sandbox());
    ASSERT_EQ(::geteuid(), 0u);
    write_file("/tmp/outside/keep", "keep");
  }
  void TearDown() override {
    // Mounts have to go before the trees: with a bind mount still in place, remove_all would
    // delete the contents of /tmp/outside through it and then fail on the busy mount point. The
    // result is ignored, since a test may have made none of these mounts.
    for (const char* m : {"/tmp/t/mnt", "/tmp/t/bind", "/tmp/m", "/tmp/b"})
      ::umount2(m, MNT_DETACH);
    std::error_code ec;
    for (const char* p : {"/tmp/t", "/tmp/outside", "/tmp/m", "/tmp/b", "/tmp/link"}) {
      fs::remove_all(p, ec);
    }
  }
};

TEST_F(RemoveDir, RefusesShortPathsAndMountPoints) {
  write_file("/tmp/t/tmp/x/f", "x");
  // From here the relative "tmp/x" names /tmp/t/tmp/x, a tree that exists and would be lost if the
  // relative spellings were accepted.
  ASSERT_EQ(::chdir("/tmp/t"), 0);
  fs::create_directories("/tmp/m");
  ASSERT_EQ(::mount("tmpfs", "/tmp/m", "tmpfs", 0, nullptr), 0);
  write_file("/tmp/m/f", "x");
  fs::create_directories("/tmp/b");
  ASSERT_EQ(::mount("/tmp/outside", "/tmp/b", nullptr, MS_BIND, nullptr), 0);

  // What counts is what a spelling names: "/tmp/outside/../t/.." comes down to /tmp and
  // "/tmp/t/../../" to /, however many parts are written.
  for (const char* p :
       {"/", "/tmp", "/tmp/", "//tmp//", "tmp/x", "tmp/x/", ".", "", "/tmp/m", "/tmp/m/", "/tmp/b",
        "/tmp/outside/..", "/tmp/outside/../t/..", "/tmp/t/../../"}) {
    ShellUtils::remove_dir(p);
  }
  // Leaves /tmp/t before TearDown deletes it, so the process does not keep a working directory
  // that is gone.
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_TRUE(fs::exists("/tmp/t/tmp/x/f"));
  EXPECT_TRUE(fs::exists("/tmp/m/f"));
  EXPECT_EQ(read_file("/tmp/outside/keep"), "keep") << "a bind mount is a mount point too";
}

TEST_F(RemoveDir, DotDotThatNamesAShortPathIsRefused) {
  // /srv is no mount point, so only the count of what the path names stands in the way.
  write_file("/srv/velm-keep/f", "x");
  // The second path has four parts but names /srv, which is one; the third names / although /srv/a
  // does not exist.
  for (const char* p : {"/srv/velm-keep/..", "/srv/velm-keep/../velm-keep/..", "/srv/a/../../"}) {
    ShellUtils::remove_dir(p);
  }
  EXPECT_TRUE(fs::exists("/srv/velm-keep/f"));
  // Two parts remain once ".." is resolved, so this one is removed: ".." alone is no reason to
  // refuse. It also cleans up, as TearDown does not cover /srv.
  ShellUtils::remove_dir("/srv/velm-keep/../velm-keep");
  EXPECT_FALSE(fs::exists("/srv/velm-keep"));
}

TEST_F(RemoveDir, RemovesTreesWithoutFollowingLinks) {
  write_file("/tmp/t/a/b/c", "x");
  fs::create_symlink("/tmp/outside", "/tmp/t/a/to-outside");
  fs::create_symlink("/tmp/outside/keep", "/tmp/t/file-link");
  ShellUtils::remove_dir("/tmp/t/");
  // symlink_status looks at the entry itself; a plain exists would follow a link and miss one that
  // dangles.
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/t")));
  EXPECT_EQ(read_file("/tmp/outside/keep"), "keep");

  ShellUtils::remove_dir("/tmp/does/not/exist");
}

TEST_F(RemoveDir, ALinkIsRemovedItselfWhateverTrailsIt) {
  // With a trailing slash or "/." the system resolves the link to /tmp/outside, so the spelling
  // must be cut back to the link before anything is removed.
  for (const char* spelled : {"/tmp/link", "/tmp/link/", "/tmp/link//", "/tmp/link/."}) {
    SCOPED_TRACE(spelled);
    fs::create_symlink("/tmp/outside", "/tmp/link");
    ShellUtils::remove_dir(spelled);
    EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/link")));
    EXPECT_EQ(read_file("/tmp/outside/keep"), "keep");
  }
}

TEST_F(RemoveDir, FallbackQuotesThePath) {
  // The slashes make this a nested path whose last part is a file named pwned. If the apostrophe
  // broke the quoting, either the tree would stay or the touch would run; the two checks below
  // cover both.
  const std::string odd = "/tmp/t/it's a; touch /tmp/t/pwned";
  write_file(odd, "x");
  ShellUtils::remove_dir(odd);
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_FALSE(fs::exists("/tmp/t/pwned"));
}

TEST_F(RemoveDir, NeverDescendsIntoMountsBelowTheTree) {
  write_file("/tmp/t/plain/f", "x");
  fs::create_directories("/tmp/t/mnt");
  ASSERT_EQ(::mount("tmpfs", "/tmp/t/mnt", "tmpfs", 0, nullptr), 0);
  write_file("/tmp/t/mnt/f", "in another file system");
  // Same file system: rm --one-file-system would walk straight through this one.
  fs::create_directories("/tmp/t/bind");
  ASSERT_EQ(::mount("/tmp/outside", "/tmp/t/bind", nullptr, MS_BIND, nullptr), 0);

  ShellUtils::remove_dir("/tmp/t");
  // Only the part without mounts goes. /tmp/t itself stays, because it still holds live mount
  // points.
  EXPECT_FALSE(fs::exists("/tmp/t/plain"));
  EXPECT_EQ(read_file("/tmp/t/mnt/f"), "in another file system");
  EXPECT_EQ(read_file("/tmp/outside/keep"), "keep");
}

TEST_F(RemoveDir, FreshDirReplacesWhatIsOursOnly) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool theirs = false;  // another user's entry: left as it is, and the call fails
  };
  const std::vector<Case> cases = {
      {"missing", [] {}},
      {"an earlier run's tree", [] { write_file("/tmp/t/old", "x"); }},
      {"another user's tree",
       [] {
         write_file("/tmp/t/planted", "x");
         // An ASSERT in a lambda leaves only the lambda, so the checks after plant() still run.
         ASSERT_EQ(::chown("/tmp/t", 65534, 65534), 0);
       },
       true},
      {"another user's link",
       [] {
         fs::create_symlink("/tmp/outside", "/tmp/t");
         // lchown changes the link's own owner; chown would follow it and give /tmp/outside away.
         ASSERT_EQ(::lchown("/tmp/t", 65534, 65534), 0);
       },
       true},
      {"link to another tree", [] { fs::create_symlink("/tmp/outside", "/tmp/t"); }},
      {"plain file", [] { write_file("/tmp/t", "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all("/tmp/t", ec);
    c.plant();
    if (c.theirs) {
      // The trailing slash matters for the link row: looked up as written, the path would lead to
      // /tmp/outside, which root owns, and the foreign link would go unnoticed.
      EXPECT_THROW(ShellUtils::make_fresh_dir("/tmp/t/"), std::system_error);
      struct stat st {};
      ASSERT_EQ(::lstat("/tmp/t", &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(read_file("/tmp/t/planted"), "x");
      }
      EXPECT_EQ(read_file("/tmp/outside/keep"), "keep");
      continue;
    }
    ShellUtils::make_fresh_dir("/tmp/t/");
    struct stat st {};
    ASSERT_EQ(::lstat("/tmp/t", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    // The mask takes in the set-id and sticky bits, so a stray one fails the check too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::is_empty("/tmp/t"));
    EXPECT_EQ(read_file("/tmp/outside/keep"), "keep");
  }
  for (const auto& e : fs::directory_iterator("/tmp")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".t.")) << "left aside: " << e.path();
  }
  // A path of one part is refused as an argument, unlike a foreign owner, which gives a
  // system_error.
  EXPECT_THROW(ShellUtils::make_fresh_dir("/tmp"), std::invalid_argument);
}

}  // namespace
}  // namespace velm
