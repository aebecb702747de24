// The host-side package in the sandbox: pack, install and remove_package with real dpkg into
// the sandbox's own database, with apt-get replaced by a recorder (a removal must not call it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// The tree lies inside the workspace, so deleting the workspace deletes the tree with it. The
// finished archives land beside the tree, directly in the workspace.
const fs::path kTree = "/opt/velm-applications/vpws/vp";
const fs::path kWorkspace = "/opt/velm-applications/vpws";
const fs::path kAptCalls = "/tmp/velm-apt-calls";

// The abbreviation is three characters: wanted action, current state and error flag, so "ii " is a
// cleanly installed package. dpkg-query exits non-zero for a name the database does not know,
// which becomes an empty string here.
std::string status_of(const std::string& name) {
  auto [status, out] = test::run({"dpkg-query", "-W", "-f=${db:Status-Abbrev}", name});
  return status == 0 ? out : "";
}

// The stub creates the file on its first call and SetUp deletes it, so an empty result means that
// apt-get was not reached through the stub during this test.
std::string apt_calls() { return fs::exists(kAptCalls) ? test::read_file(kAptCalls) : ""; }

class HostPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, and gtest then leaves the test body out, so no dpkg
    // install below touches a real host.
    if (!test::in_sandbox()) GTEST_SKIP() << "installs into the host's dpkg database: sandbox only";
    // Records any apt-get call, which would work on the host's whole package set.
    test::write_file("/tmp/velm-stub-bin/apt-get",
                     "#!/bin/sh\necho \"apt-get $*\" >>" + kAptCalls.string() + "\n");
    fs::permissions("/tmp/velm-stub-bin/apt-get", fs::perms(0755));
    // The environment outlives a single test, as all tests of a run may share one process. The
    // search keeps the stub directory from being prepended again each time, and puts it back if a
    // test took it out.
    if (std::string(getenv("PATH")).find("/tmp/velm-stub-bin") == std::string::npos) {
      setenv("PATH", ("/tmp/velm-stub-bin:" + std::string(getenv("PATH"))).c_str(), 1);
    }
    fs::remove(kAptCalls);
    fs::remove_all(kTree);
    // The presence of /sysroot is what turns pack and install into the ostree variant, so it has
    // to be absent before a test that expects a real archive.
    fs::remove("/sysroot");
  }
  void TearDown() override { fs::remove("/sysroot"); }

  // The application's own .deb, and a Package made from it.
  Package app(const std::string& name, const std::string& version = "1.0",
              const std::string& arch = "all") {
    // Name, version and architecture matter more than the content: pack names the host archive
    // after them, not after the control file that fill_tree writes.
    const fs::path deb = test::build_deb({.package = name,
                                          .version = version,
                                          .architecture = arch,
                                          .files = {{"/usr/share/doc/" + name + "/README", "r\n"}}},
                                         debs_.path());
    return Package(deb.string(), log_);
  }

  // The virtual-package tree of `name`: a desktop entry, an icon and a wrapper.
  void fill_tree(const std::string& name, const std::string& extra_control = "",
                 const std::string& preinst = "") {
    // extra_control follows the one-line description directly, so it must consist of complete
    // control lines ending in a newline.
    test::write_file(kTree / "DEBIAN/control", "Package: " + name +
                                                   "\nVersion: 1.0\nArchitecture: all\n"
                                                   "Maintainer: velm <velm@x>\n"
                                                   "Description: host side of " +
                                                   name + "\n" + extra_control);
    if (!preinst.empty()) {
      test::write_file(kTree / "DEBIAN/preinst", preinst);
      // dpkg-deb refuses to build a package whose maintainer scripts are not executable.
      fs::permissions(kTree / "DEBIAN/preinst", fs::perms(0755));
    }
    test::write_file(kTree / "usr/share/applications" / (name + ".desktop"),
                     "[Desktop Entry]\nName=" + name + "\nExec=" + name + "\n");
    test::write_file(kTree / "usr/share/icons/hicolor/scalable/apps" / (name + ".svg"), "<svg/>");
    test::write_file(kTree / "usr/bin" / name, "#!/bin/sh\nexec velm run e7 " + name + " \"$@\"\n");
    fs::permissions(kTree / "usr/bin" / name, fs::perms(0755));
  }

  TempDir debs_{"velm-host-debs"};
  MemoryLog log_;
};

TEST_F(HostPackageTest, PackInstallRemove) {
  Package pkg = app("vpapp", "2:1.0-3", "amd64");
  // Drops whatever creating the Package logged, so that the exact record list below covers pack
  // and install alone.
  log_.clear();
  fill_tree("vpapp");
  ASSERT_TRUE(pkg.pack());
  // The tree's control says version 1.0 and architecture all, yet the archive carries 2:1.0-3 and
  // amd64 from the application's own .deb. The epoch's colon stays in the file name.
  const std::string archive = (kWorkspace / "vpapp_2:1.0-3-velm_amd64.deb").string();
  EXPECT_EQ(pkg.vp_package, archive);
  EXPECT_TRUE(fs::is_regular_file(archive));
  // pack adds the marker to the control file in the tree before building, so the installed package
  // carries it and remove_package can recognise it later.
  EXPECT_THAT(test::read_file(kTree / "DEBIAN/control"), HasSubstr("\nX-Velm-Host-Package: yes\n"));

  ASSERT_TRUE(pkg.install());
  EXPECT_EQ(status_of("vpapp"), "ii ");
  EXPECT_TRUE(fs::is_regular_file("/usr/share/applications/vpapp.desktop"));
  EXPECT_FALSE(fs::exists(kTree));
  // Installed, the archive is dead weight: every install would add its size to the disk.
  EXPECT_FALSE(fs::exists(archive));
  // ElementsAre fixes both order and number: the archive is built, the tree is cleared, and the
  // archive is deleted last. Any further record fails the test.
  EXPECT_THAT(log_.records(), ElementsAre(Pair("INFO", "生成deb包 " + archive + "成功"),
                                          Pair("INFO", "清理vp目录下所有文件"),
                                          Pair("INFO", "删除宿主包文件 " + archive)));

  log_.clear();
  EXPECT_TRUE(pkg.remove_package("vpapp"));
  EXPECT_EQ(status_of("vpapp"), "");
  EXPECT_FALSE(fs::exists("/usr/bin/vpapp"));
  EXPECT_THAT(log_.records(), ElementsAre(Pair("INFO", "卸载vpapp成功")));
  EXPECT_EQ(apt_calls(), "");
}

// The host's own packages that apt could autoremove are the admin's business: a removal takes
// the application's host-side package and nothing else. The real apt-get here.
TEST_F(HostPackageTest, RemovalLeavesTheHostsAutoremovablePackages) {
  const std::string path = getenv("PATH");
  const std::string stub = "/tmp/velm-stub-bin:";
  // Cuts the stub directory off the front of PATH, so "/tmp/velm-stub-bin:/usr/bin" becomes
  // "/usr/bin". A PATH that starts otherwise is kept whole, since the cut is then at position 0.
  setenv("PATH", path.substr(path.find(stub) == 0 ? stub.size() : 0).c_str(), 1);
  const fs::path lib = test::build_deb({.package = "velm-host-auto-lib"}, debs_.path());
  ASSERT_EQ(test::run({"dpkg", "-i", lib.string()}).first, 0);
  // Nothing depends on this library, so marking it as automatically installed makes it a candidate
  // for apt's autoremove.
  ASSERT_EQ(test::run({"apt-mark", "auto", "velm-host-auto-lib"}).first, 0);
  Package pkg = app("vpauto");
  fill_tree("vpauto");
  ASSERT_TRUE(pkg.pack());
  ASSERT_TRUE(pkg.install());
  EXPECT_TRUE(pkg.remove_package("vpauto"));
  // Should an assertion above end the test early, this line is not reached, but the next SetUp
  // prepends the stub directory again.
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(status_of("vpauto"), "");
  EXPECT_EQ(status_of("velm-host-auto-lib"), "ii ");
}

TEST_F(HostPackageTest, MarkerReplacesAnEarlierValue) {
  Package pkg = app("marked");
  // The old field differs in letter case, has a continuation line and is followed by blank lines.
  // Field names ignore case, and a blank line ends a control paragraph, so a marker appended after
  // one would no longer belong to the package.
  fill_tree("marked", "X-velm-host-package: no\n more\n\n\n");
  ASSERT_TRUE(pkg.pack());
  const std::string control = test::read_file(kTree / "DEBIAN/control");
  EXPECT_THAT(control, testing::EndsWith("host side of marked\nX-Velm-Host-Package: yes\n"));
  // Reads the field back from the built archive, which shows that the marker was written before
  // the build and not merely left in the tree.
  auto [status, field] = test::run({"dpkg-deb", "-f", *pkg.vp_package, "X-Velm-Host-Package"});
  EXPECT_EQ(field, "yes\n");
}

TEST_F(HostPackageTest, FailedInstallsStillRemoveTheTree) {
  Package pkg = app("refused");
  // A preinst that exits non-zero makes dpkg abort before unpacking. Its stderr text has to reach
  // the logged error checked below.
  fill_tree("refused", "", "#!/bin/sh\necho preinst says no >&2\nexit 1\n");
  ASSERT_TRUE(pkg.pack());
  log_.clear();
  EXPECT_FALSE(pkg.install());
  // Compares against "ii " and not against an empty string, leaving open which state dpkg records
  // for an aborted install.
  EXPECT_NE(status_of("refused"), "ii ");
  EXPECT_FALSE(fs::exists(kTree));
  // The next install builds it anew.
  EXPECT_FALSE(fs::exists(*pkg.vp_package));
  ASSERT_EQ(log_.errors().size(), 1u);
  EXPECT_THAT(log_.errors()[0], HasSubstr("preinst says no"));
}

// What earlier releases left in the workspace goes with the package's next install or removal:
// its archives of any version, and nothing of another package, nor what is no plain file.
TEST_F(HostPackageTest, LeftoverArchivesOfThePackageAlone) {
  fs::create_directories(kWorkspace);
  // The versions cover an epoch, a tilde and two architectures; what identifies them is the exact
  // package name before the first underscore and the "-velm_" part.
  const std::vector<std::string> own{"lefty_0.9-velm_amd64.deb", "lefty_1:2.0~rc1-velm_all.deb"};
  // Each name misses the pattern in one place: a longer package name, no "-velm" part, a prefix
  // before the name, and a suffix after ".deb".
  const std::vector<std::string> kept{"lefty-tools_1.0-velm_all.deb", "lefty_1.0.deb",
                                      "xlefty_1.0-velm_all.deb", "lefty_1.0-velm_all.deb.part"};
  for (const auto& name : own) test::write_file(kWorkspace / name, "old");
  for (const auto& name : kept) test::write_file(kWorkspace / name, "other");
  // The name matches, but the entry is a link to a regular file, so a check that followed links
  // would take it for an archive.
  fs::create_symlink("/etc/hostname", kWorkspace / "lefty_2.0-velm_link.deb");
  fs::create_directories(kWorkspace / "lefty_3.0-velm_dir.deb");

  Package::remove_host_archives("lefty", log_);
  for (const auto& name : own) EXPECT_FALSE(fs::exists(kWorkspace / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(kWorkspace / name)) << name;
  EXPECT_TRUE(fs::is_symlink(kWorkspace / "lefty_2.0-velm_link.deb"));
  EXPECT_TRUE(fs::exists("/etc/hostname"));
  EXPECT_TRUE(fs::is_directory(kWorkspace / "lefty_3.0-velm_dir.deb"));
  // One record for each deleted archive, and none for the entries passed over.
  EXPECT_EQ(log_.records().size(), own.size());
  EXPECT_THAT(log_.errors(), IsEmpty());

  // No workspace at all: nothing to do, nothing logged.
  for (const auto& name : kept) fs::remove(kWorkspace / name);
  fs::remove(kWorkspace / "lefty_2.0-velm_link.deb");
  fs::remove_all(kWorkspace);
  log_.clear();
  Package::remove_host_archives("lefty", log_);
  EXPECT_THAT(log_.records(), IsEmpty());
}

TEST_F(HostPackageTest, InstallWithoutAnArchiveRunsNoDpkg) {
  Package pkg = app("unpacked");
  fill_tree("unpacked");
  // dpkg appends to this log as it works, so an unchanged size shows that it installed nothing.
  // file_size throws if the log does not exist yet.
  const auto dpkg_log = fs::file_size("/var/log/dpkg.log");
  log_.clear();
  EXPECT_FALSE(pkg.install());
  EXPECT_EQ(fs::file_size("/var/log/dpkg.log"), dpkg_log);
  EXPECT_EQ(status_of("unpacked"), "");
  EXPECT_EQ(log_.errors().size(), 1u);
}

TEST_F(HostPackageTest, FailedPackKeepsTheTree) {
  // Unlike a failed install, which clears the tree, a failed pack leaves it in place and leaves
  // vp_package unset.
  Package pkg = app("nocontrol");
  fill_tree("nocontrol");
  fs::remove(kTree / "DEBIAN/control");
  log_.clear();
  EXPECT_FALSE(pkg.pack());
  EXPECT_FALSE(pkg.vp_package);
  EXPECT_TRUE(fs::exists(kTree / "usr/bin/nocontrol"));
  EXPECT_THAT(
      log_.errors(),
      Contains("生成deb包 " + (kWorkspace / "nocontrol_1.0-velm_all.deb").string() + "失败"));

  // Control data the build refuses.
  fill_tree("nocontrol");
  // Overwrites the control file just restored with one whose package name contains a space, which
  // dpkg-deb rejects.
  test::write_file(kTree / "DEBIAN/control", "Package: Bad Name\nVersion: 1.0\n");
  EXPECT_FALSE(pkg.pack());
  EXPECT_FALSE(pkg.vp_package);
}

TEST_F(HostPackageTest, UnreadablePackageGivesAnEmptyArchiveName) {
  Package pkg((debs_ / "missing.deb").string(), log_);
  fill_tree("anon");
  ASSERT_TRUE(pkg.pack());
  // Name, version and architecture are all empty for a .deb that cannot be read, leaving just the
  // separators: "" + "_" + "" + "-velm_" + "" + ".deb". The build still succeeds because the tree
  // has its own control file.
  EXPECT_EQ(pkg.vp_package, (kWorkspace / "_-velm_.deb").string());
}

TEST_F(HostPackageTest, OstreeBuildsNothing) {
  Package pkg = app("ostreeapp");
  fill_tree("ostreeapp");
  fs::create_directory("/sysroot");
  log_.clear();
  EXPECT_TRUE(pkg.pack());
  EXPECT_FALSE(pkg.vp_package);
  EXPECT_FALSE(fs::exists(kWorkspace / "ostreeapp_1.0-velm_all.deb"));
  // Succeeds without an archive, whereas the same situation on a dpkg host makes install return
  // false.
  EXPECT_TRUE(pkg.install(true));
  EXPECT_EQ(status_of("ostreeapp"), "");
  EXPECT_THAT(log_.records(), IsEmpty());
}

TEST_F(HostPackageTest, RemovePurgesOnlyOurOwnPackage) {
  // A native host package of the same name as an application.
  const fs::path native =
      test::build_deb({.package = "native", .files = {{"/opt/native/n", "n"}}}, debs_.path());
  ASSERT_EQ(test::run({"dpkg", "-i", native.string()}).first, 0);
  Package pkg = app("native");
  log_.clear();
  // Refusing a package without the marker logs an error but still returns true, as does a name
  // that is not installed. False is left for malformed names and failed purges.
  EXPECT_TRUE(pkg.remove_package("native"));
  EXPECT_EQ(status_of("native"), "ii ");
  EXPECT_THAT(log_.records(), ElementsAre(Pair("ERROR", HasSubstr("不是velm生成的宿主包"))));

  log_.clear();
  EXPECT_TRUE(pkg.remove_package("never-installed"));
  EXPECT_THAT(log_.records(), ElementsAre(Pair("ERROR", HasSubstr("never-installed"))));

  log_.clear();
  // dpkg would read "-a" as an option covering all pending packages, and a shell would split
  // "x;true" into two commands. Both are turned down as names, with one error each.
  EXPECT_FALSE(pkg.remove_package("-a"));
  EXPECT_FALSE(pkg.remove_package("x;true"));
  EXPECT_EQ(log_.errors().size(), 2u);
  EXPECT_EQ(apt_calls(), "");
}

TEST_F(HostPackageTest, FailedPurgeIsReported) {
  Package pkg = app("needed");
  fill_tree("needed");
  ASSERT_TRUE(pkg.pack());
  ASSERT_TRUE(pkg.install());
  const fs::path user =
      test::build_deb({.package = "needs-it", .fields = {{"Depends", "needed"}}}, debs_.path());
  // With a dependent package installed, dpkg refuses to purge "needed", which provokes the
  // failure.
  ASSERT_EQ(test::run({"dpkg", "-i", user.string()}).first, 0);
  log_.clear();
  EXPECT_FALSE(pkg.remove_package("needed"));
  // The first character is the wanted action, which the attempted purge may have changed, so only
  // the state and the error flag are compared.
  EXPECT_EQ(status_of("needed").substr(1), "i ");  // still installed
  EXPECT_THAT(log_.records(), ElementsAre(Pair("ERROR", "卸载needed失败, 存在残留")));
  EXPECT_EQ(apt_calls(), "");
}

}  // namespace
}  // namespace velm
