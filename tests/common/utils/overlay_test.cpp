// Layer directories, merged-usr links and deployment destinations, on throwaway trees.
#include "common/utils/overlay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/support.h"

namespace velm::test {
namespace {

// Gives the tests a tree of their own. The env directory is named but not created, so the code
// under test has to make it or the test prepares it.
class OverlayLayout : public ::testing::Test {
 protected:
  TempDir tmp{"velm-overlay"};
  std::string env() const { return (tmp / "env").string(); }
};

TEST_F(OverlayLayout, CreatesFourLayersPerBaseDirectoryWithParents) {
  // Just the last component names the layer directory: /srv/root/var becomes lower/var, upper/var,
  // work/var and merge/var.
  Overlay::create_overlay_path({"/usr", "/srv/root/var"}, env() + "/deep");
  for (const char* layer : {"lower", "upper", "work", "merge"}) {
    for (const char* n : {"usr", "var"}) {
      EXPECT_TRUE(fs::is_directory(tmp / "env/deep" / layer / n)) << layer << "/" << n;
    }
  }
}

TEST_F(OverlayLayout, CompletesALayoutBrokenOffHalfway) {
  // Stands for a run that stopped early: merge/usr and upper/usr exist, the rest does not.
  // Completing it must not clear the content of the upper layer.
  fs::create_directories(tmp / "env/merge/usr");
  write_file(tmp / "env/upper/usr/kept", "x");
  Overlay::create_overlay_path({"/usr", "/etc"}, env());
  for (const char* layer : {"lower", "upper", "work", "merge"}) {
    EXPECT_TRUE(fs::is_directory(tmp / "env" / layer / "usr")) << layer;
    EXPECT_TRUE(fs::is_directory(tmp / "env" / layer / "etc")) << layer;
  }
  EXPECT_EQ(read_file(tmp / "env/upper/usr/kept"), "x");
}

// A local user must not reach an environment's setuid programs through its layers; the merged
// root, the container's "/", stays enterable for the user's own programs inside a container.
TEST_F(OverlayLayout, OnlyRootEntersTheEnvironmentAndItsLayers) {
  if (::geteuid() != 0) GTEST_SKIP() << "the layers are root's";
  // An environment that an older release laid out open to all.
  fs::create_directories(tmp / "env/upper/usr/bin");
  fs::permissions(tmp / "env", fs::perms(0755));
  fs::permissions(tmp / "env/upper", fs::perms(0755));
  write_file(tmp / "env/upper/usr/bin/rootshell", "#!/bin/sh\nid -u\n");
  // Setuid and executable for everyone, so the program's own mode cannot be what stops the user
  // below.
  ASSERT_EQ(::chmod((tmp / "env/upper/usr/bin/rootshell").c_str(), 04755), 0);
  // Opens the temporary directory itself; otherwise its own mode could cause the denial and the
  // test would pass without the layers being closed.
  fs::permissions(tmp.path(), fs::perms(0755));

  Overlay::create_overlay_path({"/usr"}, env());
  // Gives owner and mode as decimal text: 0700 is 7 * 64 = 448, and 0755 is 448 + 40 + 5 = 493.
  // lstat reports on the entry itself, not on what a link names.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777);
  };
  EXPECT_EQ(mode(tmp / "env"), "0 448");  // 0700
  for (const char* layer : {"lower", "upper", "work"}) {
    EXPECT_EQ(mode(tmp / "env" / layer), "0 448") << layer;
  }
  EXPECT_EQ(mode(tmp / "env/merge"), "0 493");  // 0755
  EXPECT_EQ(mode(tmp / "env/upper/usr"), "0 493") << "the layer's own content keeps its modes";

  // Runs the program as an unprivileged user without supplementary groups; "2>&1" brings the
  // shell's error text into out for the check on the reason.
  auto [status, out] = sh("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                          (tmp / "env/upper/usr/bin/rootshell").string() + " 2>&1");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
}

TEST_F(OverlayLayout, AFileInTheWayOfALayerIsAnError) {
  // The layer name is taken by a regular file, which must be reported and not replaced.
  write_file(tmp / "env/upper/usr", "not a directory");
  EXPECT_THROW(Overlay::create_overlay_path({"/usr"}, env()), fs::filesystem_error);
}

TEST_F(OverlayLayout, LinksGoIntoUsrAndLeaveWhatIsThere) {
  fs::create_directories(tmp / "env/merge/lib");
  write_file(tmp / "env/merge/sbin", "file");
  fs::create_symlink("nowhere", tmp / "env/merge/lib64");
  // One case for each state of the target name: bin is absent, lib a directory, sbin a file and
  // lib64 a dangling link. The first gets a link, the other three stay.
  Overlay::creat_container_rootfs_link({"/base/bin", "/base/lib", "/base/sbin", "/base/lib64"},
                                       env());
  // The link text is relative, so it leads to merge/usr/bin from the host and to /usr/bin once
  // merge is the root.
  EXPECT_EQ(fs::read_symlink(tmp / "env/merge/bin"), "usr/bin");
  // symlink_status does not follow links, so a link to a directory would fail here.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "env/merge/lib")));
  EXPECT_EQ(read_file(tmp / "env/merge/sbin"), "file");
  EXPECT_EQ(fs::read_symlink(tmp / "env/merge/lib64"), "nowhere");

  // A second run changes nothing.
  Overlay::creat_container_rootfs_link({"/base/bin"}, env());
  EXPECT_EQ(fs::read_symlink(tmp / "env/merge/bin"), "usr/bin");
}

TEST_F(OverlayLayout, ALinkNeedsTheMergeDirectory) {
  // No layout was created before this call, and the function does not make the merge directory
  // itself.
  EXPECT_THROW(Overlay::creat_container_rootfs_link({"/bin"}, env()), fs::filesystem_error);
}

}  // namespace
}  // namespace velm::test
