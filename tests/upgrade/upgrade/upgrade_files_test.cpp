// The file lists of one migrated application and its host-side package, on a simulated old
// root in the sandbox: dpkg lists read inside the old root, images and entries staged from it,
// the tree's host paths, and the package built, installed or placed below /opt/velm.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "common/fs/path_text.h"
#include "support/memory_log.h"
#include "support/support.h"
#include "upgrade/upgrade/upgrade.h"
#include "upgrade/upgrade/upgrade_package.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::sh;
using test::write_file;
using Paths = std::vector<std::string>;

const fs::path kOld = "/tvr-fsold-t";
// The tree lies below kWorkspace, where pack() also puts its archive, so removing the workspace in
// SetUp clears both.
const fs::path kTree = "/opt/velm-applications/vpws/vp";
const fs::path kWorkspace = "/opt/velm-applications/vpws";

// One step of the migration at a time, on an old root of the test's choosing.
class Steps : public Upgrade {
 public:
  Steps(Logger& to, const std::string& root) : Upgrade(to, root, "upgrade-t") {}
};

// The presence of /sysroot is the whole switch between the two kinds of host. Tests set it before
// they make the object under test.
void set_ostree(bool on) {
  if (on) {
    fs::create_directories("/sysroot");
  } else {
    fs::remove_all("/sysroot");
  }
}

class UpgradeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The removals below hit absolute paths of the running system, so this has to be a fatal
    // assertion: outside the sandbox it ends SetUp before the first of them.
    ASSERT_TRUE(test::in_sandbox());
    set_ostree(false);
    // Leftovers of an earlier test would change the results: create_symlink fails on a name that
    // exists, and the listing of /opt/velm is compared as a whole.
    for (const fs::path& p : {kOld, fs::path("/ostree"), kWorkspace, fs::path("/opt/velm"),
                              fs::path("/tmp/foo"), fs::path("/tmp/victim")}) {
      fs::remove_all(p);
    }
    fs::create_directories(kOld / "var/lib/dpkg/info");
  }
  void TearDown() override { set_ostree(false); }

  // gtest makes a new fixture object for each test, so the log starts empty.
  test::MemoryLog log;
};

TEST_F(UpgradeFiles, ContainerListFromTheOldRootsDpkgList) {
  const std::string r = kOld.string();
  // A "/." that opens the list is dropped, but one that ends it without a newline, or has a blank
  // before it, is kept. Line ends, "\r\n" included, and outer blanks are stripped while inner
  // blanks stay. An empty line is not skipped: it yields the bare root, as in the fourth row.
  const std::vector<std::tuple<std::string, Paths>> rows = {
      {"/.\n/usr\n/usr/share/pixmaps/foo.png\n", {r + "/usr", r + "/usr/share/pixmaps/foo.png"}},
      {"/.\r\n/usr\r\n/usr/a.png\r\n", {r + "/usr", r + "/usr/a.png"}},
      {"/usr\n/.", {r + "/usr", r + "/."}},
      {"/.\n\n/usr/a b  \n", {r, r + "/usr/a b"}},
      {" /.\n", {r + "/."}},
      {"", {}},
  };
  Steps steps(log, r);
  for (const auto& [list, want] : rows) {
    SCOPED_TRACE(list);
    write_file(kOld / "var/lib/dpkg/info/foo.list", list);
    EXPECT_EQ(steps._upaate_container_file_list("foo"), want);
  }
  // Only "<name>.list" counts: a Multi-Arch list is another name.
  write_file(kOld / "var/lib/dpkg/info/bar:amd64.list", "/.\n/usr\n");
  EXPECT_EQ(steps._upaate_container_file_list("bar"), Paths{});
  // The list is the old root's: an absolute link in it stays inside.
  write_file("/tmp/host.list", "/host\n");
  // The same path exists on the host and in the old root with different text, so following the
  // link on the host would show up as "/host" in the result.
  write_file(kOld / "tmp/host.list", "/old\n");
  fs::create_symlink("/tmp/host.list", kOld / "var/lib/dpkg/info/linked.list");
  EXPECT_EQ(steps._upaate_container_file_list("linked"), Paths{r + "/old"});
  // A missing list counts as empty, as for "bar", but one that exists and cannot be read is an
  // error.
  fs::create_directories(kOld / "var/lib/dpkg/info/dir.list");
  EXPECT_THROW(steps._upaate_container_file_list("dir"), std::system_error);
}

TEST_F(UpgradeFiles, ImagesAndEntriesStagedFromInsideTheOldRoot) {
  const std::string r = kOld.string();
  write_file(kOld / "usr/share/icons/Foo.PNG", "png");
  write_file(kOld / "usr/share/applications/foo.DESKTOP", "entry");
  write_file(kOld / "usr/share/a.Svg", "svg");
  write_file(kOld / "usr/share/x.svgz", "no");
  write_file(kOld / "usr/share/.png", "no");
  // The link shadow.png made below names /etc/shadow, which the host has too. Only the old root's
  // text may reach the staging directory.
  write_file(kOld / "etc/shadow", "old root's shadow");
  write_file(kOld / "usr/share/real.tif", "old real");
  write_file("/usr/share/real.tif", "host real");
  fs::create_symlink("/etc/shadow", kOld / "usr/share/shadow.png");
  fs::create_symlink("/usr/share/real.tif", kOld / "usr/share/abs.tiff");
  fs::create_symlink("icons/Foo.PNG", kOld / "usr/share/rel.ico");
  // Whatever stands at the staging name is not written through.
  fs::create_directories("/tmp/victim");
  fs::create_symlink("/tmp/victim", "/tmp/foo");

  Steps steps(log, r);
  // The entries mix what is staged with what is passed over: the directory and "x.svgz" do not
  // have a wanted extension, and ".png" is a bare dot name with no extension at all. One image is
  // missing and one is listed twice.
  const Paths entries = {r + "/usr",
                         r + "/usr/share/icons/Foo.PNG",
                         r + "/usr/share/applications/foo.DESKTOP",
                         r + "/usr/share/a.Svg",
                         r + "/usr/share/x.svgz",
                         r + "/usr/share/.png",
                         r + "/usr/share/shadow.png",
                         r + "/usr/share/abs.tiff",
                         r + "/usr/share/rel.ico",
                         r + "/usr/share/missing.png",
                         r + "/usr/share/a.Svg"};
  const auto [desktops, icons] = steps.copy_tmp_resource("foo", entries);
  EXPECT_EQ(desktops, Paths{"/tmp/foo/usr/share/applications/foo.DESKTOP"});
  // The returned list follows the order of the entries and is not a record of what was copied:
  // missing.png is named although no file appears for it, and a.Svg stays in twice.
  EXPECT_EQ(icons, (Paths{"/tmp/foo/usr/share/icons/Foo.PNG", "/tmp/foo/usr/share/a.Svg",
                          "/tmp/foo/usr/share/shadow.png", "/tmp/foo/usr/share/abs.tiff",
                          "/tmp/foo/usr/share/rel.ico", "/tmp/foo/usr/share/missing.png",
                          "/tmp/foo/usr/share/a.Svg"}));
  EXPECT_EQ(read_file("/tmp/foo/usr/share/icons/Foo.PNG"), "png");
  EXPECT_EQ(read_file("/tmp/foo/usr/share/applications/foo.DESKTOP"), "entry");
  EXPECT_EQ(read_file("/tmp/foo/usr/share/shadow.png"), "old root's shadow");
  EXPECT_EQ(read_file("/tmp/foo/usr/share/abs.tiff"), "old real");
  EXPECT_EQ(read_file("/tmp/foo/usr/share/rel.ico"), "png");
  EXPECT_FALSE(fs::exists("/tmp/foo/usr/share/missing.png"));
  EXPECT_FALSE(fs::exists("/tmp/foo/usr/share/x.svgz"));
  EXPECT_FALSE(fs::exists("/tmp/foo/usr/share/.png"));
  struct stat st {};
  // lstat does not follow links, so this fails if the planted link is still there. The mode check
  // wants a directory that only its owner can enter.
  ASSERT_EQ(::lstat("/tmp/foo", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // An empty target shows that the link was replaced and nothing was staged through it.
  EXPECT_TRUE(fs::is_empty("/tmp/victim"));
}

TEST_F(UpgradeFiles, OstreeEntriesLoseTheirOstreePart) {
  set_ostree(true);
  // Here the old root is two components deep, and both must go:
  // "/ostree/tvr-fsold-t/usr/share/..." is staged as "/tmp/foo/usr/share/...".
  const fs::path old = "/ostree/tvr-fsold-t";
  write_file(old / "usr/share/applications/foo.desktop", "entry");
  Steps steps(log, old.string());
  const auto [desktops, icons] =
      steps.copy_tmp_resource("foo", {old.string() + "/usr/share/applications/foo.desktop"});
  EXPECT_EQ(desktops, Paths{"/tmp/foo/usr/share/applications/foo.desktop"});
  EXPECT_TRUE(icons.empty());
  EXPECT_EQ(read_file("/tmp/foo/usr/share/applications/foo.desktop"), "entry");
}

TEST_F(UpgradeFiles, TreeFilesAsHostPaths) {
  write_file(kTree / "a.txt", "a");
  write_file(kTree / "usr/share/applications/b.desktop", "b");
  write_file(kTree / "usr/.keep", "");
  write_file(kTree / "DEBIAN/control", "c");
  fs::create_directories(kTree / "opt/empty");
  fs::create_symlink("/usr/share", kTree / "usr/share-link");  // a directory inside the tree
  fs::create_symlink("/nowhere", kTree / "usr/dangling");
  ASSERT_EQ(::mkfifo((kTree / "usr/fifo").c_str(), 0600), 0);
  // These are the paths expected back. The empty directory and the link that leads to a directory
  // are left out, while the dangling link and the fifo count as files, and so does the control
  // file.
  const std::set<std::string> rels = {"a.txt",        "usr/share/applications/b.desktop",
                                      "usr/.keep",    "DEBIAN/control",
                                      "usr/dangling", "usr/fifo"};
  for (const bool ostree : {false, true}) {
    SCOPED_TRACE(ostree);
    set_ostree(ostree);
    std::set<std::string> want;
    for (const std::string& rel : rels) want.insert((ostree ? "/opt/velm/" : "/") + rel);
    Steps steps(log, kOld.string());
    // The root is given with a detour and a trailing slash; the host paths must come out as if
    // plain kTree had been passed, so the prefix cannot be cut by the length of the argument.
    const Paths got = steps._update_list_files(kTree.string() + "/usr/../");
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
    // The sets above hide duplicates, so the sizes are compared as well.
    EXPECT_EQ(got.size(), want.size());
    // A directory's own files come before those of its subdirectories.
    const auto at = [&](const std::string& rel) {
      // The position in the result; a path that is absent would give got.size().
      return std::find(got.begin(), got.end(), (ostree ? "/opt/velm/" : "/") + rel) - got.begin();
    };
    EXPECT_LT(at("a.txt"), at("usr/.keep"));
    EXPECT_LT(at("usr/.keep"), at("usr/share/applications/b.desktop"));
  }
  // A root that does not exist gives an empty list and no exception.
  EXPECT_TRUE(Steps(log, kOld.string())._update_list_files("/nonexistent").empty());
}

// A tree holding control data and one file, ready for pack().
void fill_tree(const std::string& name, const std::string& version) {
  // The control file carries its own version, apart from the one given to UpgradePackage, so a
  // test can make the two differ.
  write_file(kTree / "DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                           "\nArchitecture: all\nMaintainer: t <t@t>\n"
                                           "Description: t\n");
  write_file(kTree / "usr/share/upgrade-test" / name / "a.txt", "a");
}

TEST_F(UpgradeFiles, PackedAndInstalledWithDpkg) {
  fill_tree("upgtest", "1:1.0");
  UpgradePackage package("upgtest", "1:1.0", "all", log);
  ASSERT_TRUE(package.pack());
  // The archive goes beside the tree, and its name keeps the colon of the epoch. The "-velm" is
  // part of the file name only: dpkg-query below reports the control file's 1:1.0.
  const std::string archive = kWorkspace.string() + "/upgtest_1:1.0-velm_all.deb";
  EXPECT_EQ(package.vp_package, archive);
  EXPECT_EQ(log.messages().back(), "生成deb包 " + archive + "成功");
  ASSERT_TRUE(package.install());
  EXPECT_EQ(sh("dpkg-query -W -f='${Status} ${Version}' upgtest").second,
            "install ok installed 1:1.0");
  EXPECT_EQ(read_file("/usr/share/upgrade-test/upgtest/a.txt"), "a");
  // install() takes the tree away, which leaves the second pack() below nothing to build from.
  EXPECT_FALSE(fs::exists(kTree));
  EXPECT_FALSE(fs::exists(archive)) << "installed, the archive is not kept";
  EXPECT_EQ(log.messages().back(), "删除宿主包文件 " + archive);

  // A second build that fails keeps the first archive's path.
  EXPECT_FALSE(package.pack());
  EXPECT_EQ(package.vp_package, archive);
  // The log was not cleared, so front() being this message also shows that the successful steps
  // before it logged no error.
  EXPECT_EQ(log.errors().front(), "生成deb包 " + archive + "失败");
  // SetUp does not reset the sandbox's dpkg database, so the package is purged here.
  sh("dpkg -P upgtest");
}

TEST_F(UpgradeFiles, PackAndInstallFailures) {
  // A field with "/" builds nothing.
  for (const auto& [version, arch] : {std::pair{"1/0", "all"}, std::pair{"1.0", "a/b"}}) {
    // The tree itself is valid in both rounds, so the refusal can come only from the arguments
    // given to UpgradePackage.
    fill_tree("upgtest", "1.0");
    UpgradePackage package("upgtest", version, arch, log);
    EXPECT_FALSE(package.pack());
    EXPECT_FALSE(package.vp_package);
    EXPECT_FALSE(fs::exists(kWorkspace / "upgtest_1.0-velm_all.deb"));
    // Nothing was built, so nothing is installed, and the tree stays.
    EXPECT_THROW(package.install(), std::logic_error);
    EXPECT_TRUE(fs::exists(kTree / "DEBIAN/control"));
  }
  // An archive dpkg refuses: its output is logged, the tree still goes.
  fill_tree("upgtest", "1.0");
  UpgradePackage package("upgtest", "1.0", "all", log);
  ASSERT_TRUE(package.pack());
  // Overwriting the archive after a successful pack() lets install() get as far as dpkg and fail
  // there.
  write_file(*package.vp_package, "not an archive");
  // Cleared so that the single error counted below belongs to install() alone.
  log.clear();
  EXPECT_FALSE(package.install());
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_TRUE(log.errors()[0].starts_with("安装" + *package.vp_package + "失败: "))
      << log.errors()[0];
  EXPECT_NE(log.errors()[0].find("dpkg-deb"), std::string::npos) << log.errors()[0];
  EXPECT_FALSE(fs::exists(kTree));
}

TEST_F(UpgradeFiles, OstreePlacementBelowOptVelm) {
  set_ostree(true);
  // The tree covers the placement rules. At the top, DEBIAN and DEBIAN.bak are left out, but a
  // DEBIAN directory further down is ordinary content. Names that begin with a dot are skipped at
  // every depth shown, while "a.b" is kept.
  write_file(kTree / "DEBIAN/control", "c");
  write_file(kTree / "DEBIAN.bak", "c");
  write_file(kTree / "usr/share/applications/app.desktop", "entry");
  write_file(kTree / "usr/share/applications/app.desktop.bak", "bak");
  write_file(kTree / "usr/share/doc/app/DEBIAN/notes", "notes");
  write_file(kTree / "usr/share/.cache/x", "x");
  write_file(kTree / ".cache/y", "y");
  write_file(kTree / "usr/.keep", "");
  write_file(kTree / "foo", "top");
  fs::create_directories(kTree / "a.b");
  fs::create_directories(kTree / "usr/empty");
  fs::create_symlink("/usr/share", kTree / "usr/share-link");
  // A file already in place must be overwritten; its text is checked after the install.
  write_file("/opt/velm/usr/share/applications/app.desktop", "earlier");

  UpgradePackage package("app", "1.0", "all", log);
  // No pack() comes first: on an ostree host install() copies the tree itself, where on a dpkg
  // host it throws without an archive.
  ASSERT_TRUE(package.install());
  // The whole listing is compared, so a file too many fails as well. Empty directories are carried
  // over, and share-link arrives with nothing below it.
  EXPECT_EQ(sh("cd /opt/velm && find . | sort").second,
            ".\n./a.b\n./foo\n./usr\n./usr/empty\n./usr/share\n./usr/share-link\n"
            "./usr/share/applications\n./usr/share/applications/app.desktop\n"
            "./usr/share/applications/app.desktop.bak\n./usr/share/doc\n./usr/share/doc/app\n"
            "./usr/share/doc/app/DEBIAN\n./usr/share/doc/app/DEBIAN/notes\n");
  EXPECT_EQ(read_file("/opt/velm/usr/share/applications/app.desktop"), "entry");
  EXPECT_FALSE(fs::is_symlink("/opt/velm/usr/share-link"));
  const Paths msgs = log.messages();
  // Four files are copied: foo, app.desktop, app.desktop.bak and DEBIAN/notes. Directories do not
  // log this message.
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const std::string& m) { return m.starts_with("copy file "); }),
            4);
  EXPECT_NE(
      std::find(msgs.begin(), msgs.end(), "copy file " + kTree.string() + "/foo to /opt/velm/foo"),
      msgs.end());
  EXPECT_EQ(msgs.back(), "清理vp目录下所有文件");
  EXPECT_FALSE(fs::exists(kTree));

  // A copy that fails is an error, and the package is not in place.
  write_file(kTree / "usr/share/applications/ok.desktop", "ok");
  // The link is picked up as a file, but its target does not exist, so the copy fails.
  fs::create_symlink("/nowhere", kTree / "usr/share/applications/gone.desktop");
  log.clear();
  EXPECT_FALSE(package.install());
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_TRUE(log.errors()[0].starts_with("copy file " + kTree.string() +
                                          "/usr/share/applications/gone.desktop to "));
  // The failure does not undo the rest: the good file from the same directory is in place although
  // install() returned false.
  EXPECT_EQ(read_file("/opt/velm/usr/share/applications/ok.desktop"), "ok");
}

}  // namespace
}  // namespace velm
