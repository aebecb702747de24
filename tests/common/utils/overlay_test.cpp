// Layer directories, merged-usr links and deployment destinations, on throwaway trees.
#include "common/utils/overlay.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace velm::test {
namespace {

class OverlayLayout : public ::testing::Test {
 protected:
  TempDir tmp{"velm-overlay"};
  std::string env() const { return (tmp / "env").string(); }
};

TEST_F(OverlayLayout, CreatesFourLayersPerBaseDirectoryWithParents) {
  Overlay::create_overlay_path({"/usr", "/srv/root/var"}, env() + "/deep");
  for (const char* layer : {"lower", "upper", "work", "merge"}) {
    for (const char* n : {"usr", "var"}) {
      EXPECT_TRUE(fs::is_directory(tmp / "env/deep" / layer / n)) << layer << "/" << n;
    }
  }
}

TEST_F(OverlayLayout, CompletesALayoutBrokenOffHalfway) {
  fs::create_directories(tmp / "env/merge/usr");
  write_file(tmp / "env/upper/usr/kept", "x");
  Overlay::create_overlay_path({"/usr", "/etc"}, env());
  for (const char* layer : {"lower", "upper", "work", "merge"}) {
    EXPECT_TRUE(fs::is_directory(tmp / "env" / layer / "usr")) << layer;
    EXPECT_TRUE(fs::is_directory(tmp / "env" / layer / "etc")) << layer;
  }
  EXPECT_EQ(read_file(tmp / "env/upper/usr/kept"), "x");
}

TEST_F(OverlayLayout, AFileInTheWayOfALayerIsAnError) {
  write_file(tmp / "env/upper/usr", "not a directory");
  EXPECT_THROW(Overlay::create_overlay_path({"/usr"}, env()), fs::filesystem_error);
}

TEST_F(OverlayLayout, LinksGoIntoUsrAndLeaveWhatIsThere) {
  fs::create_directories(tmp / "env/merge/lib");
  write_file(tmp / "env/merge/sbin", "file");
  fs::create_symlink("nowhere", tmp / "env/merge/lib64");
  Overlay::creat_container_rootfs_link({"/base/bin", "/base/lib", "/base/sbin", "/base/lib64"},
                                       env());
  EXPECT_EQ(fs::read_symlink(tmp / "env/merge/bin"), "usr/bin");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "env/merge/lib")));
  EXPECT_EQ(read_file(tmp / "env/merge/sbin"), "file");
  EXPECT_EQ(fs::read_symlink(tmp / "env/merge/lib64"), "nowhere");

  // A second run changes nothing.
  Overlay::creat_container_rootfs_link({"/base/bin"}, env());
  EXPECT_EQ(fs::read_symlink(tmp / "env/merge/bin"), "usr/bin");
}

TEST_F(OverlayLayout, ALinkNeedsTheMergeDirectory) {
  EXPECT_THROW(Overlay::creat_container_rootfs_link({"/bin"}, env()), fs::filesystem_error);
}

}  // namespace
}  // namespace velm::test
