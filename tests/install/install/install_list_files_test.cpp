// The host file list of a virtual-package tree: every rule on plain and ostree hosts, and the
// owner lookup of desktop entries against the list files of a real "shadow" environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "install/install/install.h"
#include "support/shadow_fixture.h"

namespace velm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Strings = std::vector<std::string>;

// Builds one small package for each case and leaves it to the cases to lay out the walked tree by
// hand under dir. The members are destroyed in reverse order, so package goes while log and dir
// are still alive.
class ListFilesRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "makes /sysroot: sandbox only";
    // The package whose tree is walked: only its name is read.
    const DebSpec spec{.package = "tool", .files = {{"/usr/bin/tool", "x"}}};
    package = std::make_unique<Package>(build_deb(spec, dir / "debs").string(), log);
  }
  // Runs after a skipped SetUp too, hence the second sandbox check. A /sysroot left behind would
  // make the next case see an ostree host.
  void TearDown() override {
    if (in_sandbox()) fs::remove_all("/sysroot");
  }
  MemoryLog log;
  TempDir dir{"velm-vp"};
  std::unique_ptr<Package> package;
};

TEST_F(ListFilesRules, EveryRuleOnPlainAndOstreeHosts) {
  struct Row {
    std::string rel;       // the one file of the tree
    Strings list_files;    // "P/" stands for the host prefix
    bool desktop = false;  // also in desktop_list
  };
  // Where a rule maps a file to another place, that place comes first and the file's own path
  // follows under the host prefix. The order inside a row matters, because the lists are compared
  // as sequences. An empty row means that the file is left out altogether.
  const std::vector<Row> rows = {
      {"etc/udev/rules.d/x.rules", {"/etc/udev/rules.d/x.rules", "P/etc/udev/rules.d/x.rules"}},
      {"usr/lib/udev/rules.d/x.rules",
       {"/etc/udev/rules.d/x.rules", "P/usr/lib/udev/rules.d/x.rules"}},
      {"x.rules", {"/etc/udev/rules.d/x.rules", "P/x.rules"}},
      {"usr/share/pixmaps/a.png",
       {"P/usr/share/icons/hicolor/scalable/apps/a.png", "P/usr/share/pixmaps/a.png"}},
      {"opt/app/usr/share/pixmaps/b.png",  // the icon row comes before the opt row
       {"P/usr/share/icons/hicolor/scalable/apps/b.png", "P/opt/app/usr/share/pixmaps/b.png"}},
      {"etc/init.d/tool", {"/etc/init.d/tool", "P/etc/init.d/tool"}},
      {"etc/init.dx", {"/etc/init.dx", "P/etc/init.dx"}},
      {"opt/tool/bin/run", {"/opt/tool/bin/run", "P/opt/tool/bin/run"}},
      {"usr/lib/systemd/user/t.service",
       {"/etc/systemd/user/t.service", "P/usr/lib/systemd/user/t.service"}},
      {"usr/lib/systemd/system/t.service", {"P/usr/lib/systemd/system/t.service"}},
      {"etc/xdg/autostart/t.desktop",
       {"/etc/xdg/autostart/t.desktop", "P/etc/xdg/autostart/t.desktop"}},
      {"usr/share/applications/tool.desktop", {"P/usr/share/applications/tool.desktop"}, true},
      {"usr/lib/biometric-authentication/drivers/libd.so", {}},
      {"usr/lib/biometric-authentication/drivers/x.rules",
       {"/etc/udev/rules.d/x.rules", "P/usr/lib/biometric-authentication/drivers/x.rules"}},
      {"usr/bin/tool", {"P/usr/bin/tool"}},
      {"DEBIAN/control", {"P/DEBIAN/control"}},
  };
  Package& d = *package;
  // The plain pass must come first: /sysroot, once made for the ostree pass, stays until TearDown
  // and decides the prefix of the paths marked "P/".
  for (const bool ostree : {false, true}) {
    if (ostree) fs::create_directories("/sysroot");
    const std::string prefix = ostree ? "/opt/velm/" : "/";
    for (const Row& row : rows) {
      SCOPED_TRACE((ostree ? "ostree: " : "plain: ") + row.rel);
      const fs::path tree = dir / "vp";
      fs::remove_all(tree);
      write_file(tree / row.rel, "[Desktop Entry]\n");
      InstallState s;
      s.log = &log;
      s.base_env = "no-such-env";  // no package lists: every desktop entry is the package's own
      Install::_update_list_files(s, tree.string(), d);
      Strings expected;
      for (const auto& e : row.list_files) {
        // For "P/usr/bin/tool", substr(2) leaves "usr/bin/tool", which becomes "/usr/bin/tool" on
        // a plain host and "/opt/velm/usr/bin/tool" on an ostree one. Entries without the mark are
        // the same on both.
        expected.push_back(e.starts_with("P/") ? prefix + e.substr(2) : e);
      }
      EXPECT_EQ(s.list_files, expected);
      EXPECT_EQ(s.desktop_list, row.desktop ? Strings{prefix + row.rel} : Strings{});
      EXPECT_TRUE(s.depends_desktop_list.empty());
    }
  }
  EXPECT_THAT(log.errors(), IsEmpty());
}

TEST_F(ListFilesRules, TheWalkAndItsTree) {
  Package& d = *package;
  const fs::path tree = dir / "vp";
  write_file(tree / "usr/bin/a", "");
  write_file(tree / "usr/bin/a.bak", "");  // no exception here
  fs::create_directories(tree / "usr/share/real");
  write_file(tree / "usr/share/real/f", "");
  // The target is relative to usr/share. If the walk followed the link, f would appear a second
  // time as /usr/share/dirlink/f.
  fs::create_symlink("real", tree / "usr/share/dirlink");       // not walked, not listed
  fs::create_symlink("/nowhere", tree / "usr/share/dangling");  // a file
  InstallState s;
  s.log = &log;
  s.base_env = "no-such-env";
  // An entry already in the state shows that the walk appends to list_files instead of starting it
  // afresh.
  s.list_files = {"earlier"};
  // A relative tree is made absolute against the working directory.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is changed only around the one call
  // and put back before the checks.
  fs::current_path(dir.path());
  // Resolves to dir/vp itself, since each usr is undone by the .. after it. The listed paths must
  // still start at the tree's root, as /usr/bin/a does.
  Install::_update_list_files(s, "./vp/usr/../usr/..", d);
  fs::current_path(cwd);
  EXPECT_EQ(s.list_files.front(), "earlier");
  // Directory iteration has no fixed order, so the new entries are compared without regard to it,
  // while the entry that was there first must stay in front.
  EXPECT_THAT(Strings(s.list_files.begin() + 1, s.list_files.end()),
              UnorderedElementsAre("/usr/bin/a", "/usr/bin/a.bak", "/usr/share/real/f",
                                   "/usr/share/dangling"));
  // A missing tree adds nothing and says nothing.
  InstallState none;
  none.log = &log;
  Install::_update_list_files(none, (dir / "missing").string(), d);
  EXPECT_THAT(none.list_files, IsEmpty());
  EXPECT_THAT(log.records(), IsEmpty());
}

class ListFilesOwners : public ShadowFixture {};

// python3's text for the failure of decoding `bytes` as UTF-8.
std::string python_decode_error(const TempDir& dir, const std::string& bytes) {
  write_file(dir / "bytes", bytes);
  std::string out = python(dir,
                           "import sys\n"
                           "try:\n"
                           "    open(sys.argv[1], encoding='utf-8').read()\n"
                           "except UnicodeDecodeError as e:\n"
                           "    print(e)\n",
                           (dir / "bytes").string());
  // print ends its line with a newline, which the logged message does not have. Empty output is
  // left alone because pop_back on an empty string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

TEST_F(ListFilesOwners, DesktopEntriesAgainstRealListFiles) {
  TempDir work("velm-owners");
  const std::string apps = "/usr/share/applications/";
  const std::string entry = "[Desktop Entry]\nType=Application\nName=x\n";
  const std::string latin = "[Desktop Entry]\nName=Caf\xE9\n";
  // The packages set up the harder lookups: xbar.desktop ends in the name of the bar.desktop
  // looked up later but is a different path, libmulti has an architecture in the name of its list
  // file, and dash-data owns a file whose name starts with a dash.
  const std::vector<DebSpec> env_packages = {
      {.package = "tool", .files = {{apps + "tool.desktop", entry}}},
      {.package = "libfoo-data",
       .version = "2.1-1",
       .files = {{apps + "foo.desktop", entry}, {apps + "foo-admin.desktop", entry}}},
      {.package = "hidden-data", .files = {{apps + "hidden.desktop", entry + "NoDisplay=true\n"}}},
      {.package = "a-neighbour", .files = {{apps + "xbar.desktop", entry}}},
      {.package = "libmulti",
       .version = "3.0",
       .architecture = "amd64",
       .fields = {{"Multi-Arch", "same"}},
       .files = {{apps + "multi.desktop", entry}}},
      {.package = "dash-data", .files = {{apps + "-dash.desktop", entry}}},
      {.package = "latin-data", .files = {{apps + "latin.desktop", latin}}},
  };
  std::string debs;
  for (const DebSpec& spec : env_packages) debs += " " + build_deb(spec, work / "debs").string();
  const auto [status, out] = run_inside("dpkg -i" + debs);
  ASSERT_EQ(status, 0) << out;
  // "Multi-Arch: same" makes dpkg add the architecture to the list's name. The owner expected
  // below is plain "libmulti", so the suffix has to be cut off again.
  ASSERT_TRUE(fs::exists(upper() + "/var/lib/dpkg/info/libmulti:amd64.list"));
  // A list that dpkg would never write, under a name that is no package's.
  write_file(upper() + "/var/lib/dpkg/info/-evil.list", apps + "evil.desktop\n");

  // The package's tree holds its own entry and copies of the environment's entries.
  const fs::path tree = work / "vp";
  for (const char* n : {"tool", "foo", "foo-admin", "hidden", "bar", "multi", "-dash", "evil"}) {
    write_file(tree / ("usr/share/applications/" + std::string(n) + ".desktop"),
               std::string(n) == "hidden" ? entry + "NoDisplay=true\n" : entry);
  }
  write_file(tree / "usr/share/applications/latin.desktop", latin);
  write_file(tree / "usr/bin/tool", "");
  // Has the same name as the environment's tool package. Although a list file there names
  // tool.desktop, the owner found is the package itself, and the entry is recorded as its own.
  Package d(build_deb(env_packages[0], work / "own").string(), log);

  InstallState s;
  s.log = &log;
  s.base_env = "shadow";
  log.clear();
  Install::_update_list_files(s, tree.string(), d);

  const std::string vp = tree.string() + "/usr/share/applications/";
  // bar has no owner, since the environment lists only xbar.desktop, and evil's would-be owner has
  // an invalid name: both fall back to the package. hidden and latin appear in none of the
  // results, one for its NoDisplay=true, the other because it cannot be decoded.
  EXPECT_THAT(s.desktop_list, UnorderedElementsAre(apps + "tool.desktop", apps + "bar.desktop",
                                                   apps + "evil.desktop"));
  EXPECT_THAT(s.list_files, UnorderedElementsAre(apps + "tool.desktop", apps + "bar.desktop",
                                                 apps + "evil.desktop", "/usr/bin/tool"));
  std::map<std::string, OwnerEntries> owners;
  for (const auto& [owner, e] : s.depends_desktop_list) {
    OwnerEntries sorted = e;
    std::sort(sorted.files.begin(), sorted.files.end());
    owners[owner] = sorted;
  }
  EXPECT_EQ(owners,
            (std::map<std::string, OwnerEntries>{
                {"libfoo-data", {"2.1-1", {apps + "foo-admin.desktop", apps + "foo.desktop"}}},
                {"libmulti", {"3.0", {apps + "multi.desktop"}}},
                {"dash-data", {"1.0", {apps + "-dash.desktop"}}},
            }));
  EXPECT_EQ(s.depends_list_files.size(), s.depends_desktop_list.size());
  for (const auto& [owner, e] : s.depends_desktop_list) {
    EXPECT_EQ(*s.depends_list_files.find(owner), e) << owner;
  }
  EXPECT_THAT(
      log.errors(),
      UnorderedElementsAre(
          "Error reading desktop file " + vp + "latin.desktop: " + python_decode_error(work, latin),
          vp + "evil.desktop: 列表文件所属的包名 -evil 无效, 按本包的桌面文件记录"));

  // A list that cannot be read before the entry is found fails the search: every entry counts
  // as the package's own.
  fs::create_directories(upper() + "/var/lib/dpkg/info/aa-broken.list");
  const fs::path one = work / "one";
  write_file(one / "usr/share/applications/foo.desktop", entry);
  InstallState again;
  again.log = &log;
  again.base_env = "shadow";
  log.clear();
  Install::_update_list_files(again, one.string(), d);
  // The same foo.desktop went to libfoo-data above. Here the search stops at aa-broken.list, a
  // directory and so unreadable as a file, before it reaches that owner.
  EXPECT_THAT(again.desktop_list, ElementsAre(apps + "foo.desktop"));
  EXPECT_TRUE(again.depends_desktop_list.empty());
  EXPECT_THAT(log.errors(), ElementsAre("查询包信息失败: [Errno 21] Is a directory: '" + upper() +
                                        "/var/lib/dpkg/info/aa-broken.list'"));
}

}  // namespace
}  // namespace velm::test
