// Placement of the virtual-package tree on an ostree host (simulated by /sysroot), in the
// sandbox: which rule each file reaches, where it lands, the trace lines, the end of the walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "common/package/package.h"
#include "support/deb_fixture.h"
#include "support/memory_log.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::MemoryLog;
using test::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// A file at kTree/<rel> is by default copied to kMirror/<rel>: usr/share/doc/placed/README lands
// at /opt/velm/usr/share/doc/placed/README. The rows below pin the rules that add a second place
// or suppress the mirror copy.
const fs::path kTree = "/opt/velm-applications/vpws/vp";
const fs::path kMirror = "/opt/velm";

// Puts the platform stand-in ovexectl first on PATH.
void ovexectl_on_path() {
  const std::string dir = (test::binary_dir() / "platform/ovexectl").string();
  const std::string path = getenv("PATH");
  // SetUp runs this before each test of the process, so the search keeps PATH from growing by the
  // same directory every time.
  if (path.find(dir) == std::string::npos) setenv("PATH", (dir + ":" + path).c_str(), 1);
}

// Each test lays its files under kTree, gets a Package from app() and then runs the install. The
// host paths are shared between the tests, which is why SetUp wipes them first.
class OstreePlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so outside the sandbox the removals below are not reached and
    // the test body does not run.
    if (!test::in_sandbox()) GTEST_SKIP() << "writes /etc and /opt: sandbox only";
    ovexectl_on_path();
    for (const char* dir : {"/opt/velm", "/opt/biometric", "/etc/udev/rules.d", "/etc/systemd/user",
                            "/opt/vendor", "/etc/init.d", "/etc/xdg"}) {
      fs::remove_all(dir);
    }
    // Not covered by the loop: the tree is under /opt/velm-applications, a sibling of /opt/velm.
    fs::remove_all(kTree);
    fs::create_directory("/sysroot");
  }
  void TearDown() override { fs::remove("/sysroot"); }

  // The .deb holds one README and merely gives the object a valid package; what gets placed comes
  // from kTree. The constructor gets log_ as well, so tests that check the log clear it after this
  // call.
  Package app() {
    const fs::path deb = test::build_deb(
        {.package = "placed", .files = {{"/usr/share/doc/placed/README", "r"}}}, debs_.path());
    Package pkg(deb.string(), log_);
    pkg.set_package_path(env_.path().string());
    return pkg;
  }

  TempDir debs_{"velm-ostree-debs"};
  TempDir env_{"velm-ostree-env"};
  MemoryLog log_;
};

TEST_F(OstreePlacementTest, EachFileReachesItsRule) {
  struct Row {
    // Path and content are the same text, so reading a placed file also proves which source it
    // came from.
    std::string rel;      // in the tree; the content is this text
    bool mirrored;        // a copy at /opt/velm/<rel>
    Strings placed = {};  // other places it must land
    Strings absent = {};  // places it must not reach
    bool traced = false;  // "<tree path>+++++++++++++" on standard output
  };
  // Matches sit beside near misses: u.service goes to /etc/systemd/user without a mirror copy,
  // while u.socket from the same directory is just mirrored. Location counts as well as extension:
  // 60-x.rules under lib/udev reaches /etc/udev/rules.d, 50-p.rules under polkit-1 does not.
  const std::vector<Row> rows = {
      {"opt/vendor/tool", true, {"/opt/vendor/tool"}, {}, true},
      {"usr/share/pixmaps/app.png",
       true,
       {"/opt/velm/usr/share/icons/hicolor/scalable/apps/app.png"}},
      {"usr/share/pixmaps/x.desktop",
       true,
       {"/opt/velm/usr/share/icons/hicolor/scalable/apps/x.desktop"}},
      {"usr/share/pixmaps/sub/y.png",
       true,
       {},
       {"/opt/velm/usr/share/icons/hicolor/scalable/apps/y.png"}},
      {"lib/udev/rules.d/60-x.rules", true, {"/etc/udev/rules.d/60-x.rules"}},
      {"etc/init.d/x.rules", true, {}, {"/etc/udev/rules.d/x.rules", "/etc/init.d/x.rules"}},
      {"usr/share/polkit-1/rules.d/50-p.rules", true, {}, {"/etc/udev/rules.d/50-p.rules"}},
      {"etc/init.d/svc", true, {"/etc/init.d/svc"}, {}, true},
      {"etc/xdg/autostart/auto.desktop", true, {"/etc/xdg/autostart/auto.desktop"}, {}, true},
      {"etc/xdg/autostart/readme", true, {}, {"/etc/xdg/autostart/readme"}},
      {"usr/lib/systemd/user/u.service", false, {"/etc/systemd/user/u.service"}},
      {"usr/lib/systemd/user/default.target.wants/w.service",
       false,
       {"/etc/systemd/user/w.service"}},
      {"usr/lib/systemd/user/u.socket", true, {}, {"/etc/systemd/user/u.socket"}},
      {"usr/lib/systemd/system/s.service", true, {}, {"/etc/systemd/user/s.service"}},
      // The desktop rule places at the mirror's position, through "_bak" and a rename.
      {"usr/share/applications/a.desktop",
       true,
       {},
       {"/opt/velm/usr/share/applications/a.desktop_bak"}},
      {"usr/share/applications/.h.desktop", true},
      {"usr/share/doc/placed/.hidden", false},
      {"usr/lib/biometric-authentication/drivers/.hidden-driver",
       false,
       {"/opt/biometric/drivers/.hidden-driver"}},
      {".hiddendir/x.desktop", false, {}, {"/opt/velm/.hiddendir", "/opt/velm/x.desktop"}},
      {"usr/share/doc/placed/README", true},
      {"DEBIAN/control", false, {}, {"/opt/velm/DEBIAN"}},
      {"DEBIAN/etc/init.d/dsvc", false, {}, {"/etc/init.d/dsvc", "/opt/velm/DEBIAN"}, true},
  };
  std::set<std::string> traces;
  for (const Row& row : rows) {
    test::write_file(kTree / row.rel, row.rel);
    if (row.traced) traces.insert((kTree / row.rel).string() + "+++++++++++++");
  }
  fs::create_directories(kTree / "usr/share/empty");
  // The relative target resolves to usr/share/doc, which has contents, so following the link would
  // show up as linkdir/placed in the mirror.
  fs::create_directory_symlink("doc", kTree / "usr/share/linkdir");
  fs::create_symlink("/etc/passwd", kTree / "usr/share/doc/placed/passwd");  // a host file

  Package pkg = app();
  log_.clear();
  testing::internal::CaptureStdout();
  pkg._ostree_install(true);
  const std::string out = testing::internal::GetCapturedStdout();

  for (const Row& row : rows) {
    SCOPED_TRACE(row.rel);
    const fs::path mirror = kMirror / row.rel;
    // Checks both ways: a false row must leave no mirror copy, as for the hidden file in
    // usr/share/doc, while the hidden .h.desktop is mirrored.
    EXPECT_EQ(fs::exists(mirror), row.mirrored);
    if (row.mirrored) {
      EXPECT_EQ(test::read_file(mirror), row.rel);
    }
    for (const std::string& place : row.placed) {
      ASSERT_TRUE(fs::is_regular_file(place)) << place;
      EXPECT_EQ(test::read_file(place), row.rel) << place;
    }
    for (const std::string& place : row.absent) EXPECT_FALSE(fs::exists(place)) << place;
  }
  EXPECT_TRUE(fs::is_directory(kMirror / "usr/share/empty"));
  EXPECT_TRUE(fs::is_directory(kMirror / "usr/share/linkdir"));
  EXPECT_FALSE(fs::is_symlink(kMirror / "usr/share/linkdir"));
  EXPECT_FALSE(fs::exists(kMirror / "usr/share/linkdir/placed"));  // listed, never entered
  // The link to a host file is taken inside the tree, where nothing stands at /etc/passwd.
  EXPECT_FALSE(fs::exists(kMirror / "usr/share/doc/placed/passwd"));
  EXPECT_THAT(log_.errors(), Contains(HasSubstr("usr/share/doc/placed/passwd")));
  // Of all the rows just the hidden biometric driver is recorded, and by its destination rather
  // than its path in the tree.
  EXPECT_EQ(pkg.vp_list, Strings{"/opt/biometric/drivers/.hidden-driver"});

  std::set<std::string> printed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) printed.insert(line);
  // Compared as sets, because directory iteration gives no fixed order. An extra line fails as
  // much as a missing one, so untraced rows must print nothing.
  EXPECT_EQ(printed, traces);

  EXPECT_TRUE(fs::exists(kTree));  // postinst: the tree stays for the caller
}

TEST_F(OstreePlacementTest, InstallPlacesAndRemovesTheTree) {
  test::write_file(kTree / "DEBIAN/control", "Package: placed\n");
  test::write_file(kTree / "usr/share/doc/placed/README", "r");
  Package pkg = app();
  log_.clear();
  EXPECT_TRUE(pkg.install());
  EXPECT_TRUE(fs::exists(kMirror / "usr/share/doc/placed/README"));
  EXPECT_FALSE(fs::exists(kTree));
  EXPECT_THAT(log_.messages(), testing::ElementsAre("清理vp目录下所有文件"));

  // Nothing to place: the tree still goes.
  fs::create_directories(kTree);
  EXPECT_TRUE(pkg.install(false));
  EXPECT_FALSE(fs::exists(kTree));
}

TEST_F(OstreePlacementTest, AMirrorThatCannotBeMadeStopsTheWalkAndKeepsTheTree) {
  test::write_file(kMirror / "usr", "a file where the mirror's directory goes");
  test::write_file(kTree / "usr/share/doc/placed/README", "r");
  Package pkg = app();
  // The exception leaves install() before the tree is removed, so the source is still there for
  // another attempt.
  EXPECT_THROW(pkg.install(), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(kTree / "usr/share/doc/placed/README"));
}

TEST_F(OstreePlacementTest, AFailedDesktopCopyIsLoggedAndTheMoveReported) {
  fs::create_directories(kTree / "usr/share/applications");
  // A dangling link: the directory lists it, but the copy finds no content to read and fails.
  fs::create_symlink("missing.desktop", kTree / "usr/share/applications/gone.desktop");
  Package pkg = app();
  log_.clear();
  pkg._ostree_install(false);
  const auto records = log_.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].first, "ERROR");
  EXPECT_THAT(records[0].second, HasSubstr("gone.desktop"));
  // The failed move is reported after the copy error, at INFO level, and the call returns normally
  // instead of throwing.
  EXPECT_THAT(records[1], testing::Pair("INFO", "移动文件时候出错"));
  EXPECT_FALSE(fs::exists(kMirror / "usr/share/applications/gone.desktop"));
}

}  // namespace
}  // namespace velm
