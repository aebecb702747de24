// velm migrate for real in the sandbox, on a simulated old root whose packages the real dpkg
// installed: the registration, the host-side packages and records, the shortcuts; the runs that
// fail, and hostile trees that must leave the host as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/errors/errors.h"
#include "common/process/shell_quote.h"
#include "common/utils/guards.h"
#include "old_root_fixture.h"
#include "support/ovconf_fixture.h"
#include "upgrade/upgrade/upgrade.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using process::shell_quote;
using test::DebSpec;
using test::read_file;
using test::sh;
using test::write_file;

// Each test lays out a host on the sandbox's own file system, runs the velm binary as a child
// process and judges it by its exit status, the files and records it leaves, dpkg's answers and
// the log. SetUp clears what an earlier test left and makes the home directories; a test then
// plants an old root with make_old_root before it calls migrate(). The tests share one file system
// and one dpkg database, so a path or package that a new test adds has to be cleared in SetUp too.
const fs::path kLog = Upgrade::LOG_FILE;
const fs::path kInstall = PathManager::INSTALL_JSON;
const fs::path kRelease = PathManager::RELEASE_JSON;
const std::string kApps = "/var/cache/orvet-revision-manager/package-desktop.info";

// The pair is exit status and output; stderr is merged in so that a failed assertion can print the
// whole story.
std::pair<int, std::string> migrate() { return sh(std::string(VELM_BIN) + " migrate 2>&1"); }

// The file as python3's json.dump(indent=4) writes what it holds.
std::string python_layout(const fs::path& file) {
  // Python keeps the key order it loaded, so comparing a file with this result tests indentation,
  // separators and escaping byte for byte, but says nothing about whether the values are right.
  test::TempDir dir;
  return test::python(dir,
                      "import json, sys\n"
                      "json.dump(json.load(open(sys.argv[1])), sys.stdout, indent=4)\n",
                      shell_quote(file.string()));
}

// foo: entries, icons of both cases, links into the old root (one to its /etc/shadow), an
// epoch. bar: Multi-Arch: same, so its list is bar:amd64.list.
std::vector<DebSpec> packages() {
  // rel.png resolves from /usr/share/pixmaps to the Foo.PNG above it in the list. abs.png and
  // shadow.png hold absolute targets, which mean the old root's files only if they are resolved
  // below that root.
  return {
      {.package = "foo",
       .version = "1:2.0-3",
       .architecture = "amd64",
       .files = {{"/usr/share/applications/foo.desktop",
                  "[Desktop Entry]\nExec=/usr/bin/foo %U\nTryExec=foo\n"},
                 {"/etc/xdg/autostart/foo-tray.desktop", "[Desktop Entry]\nExec=foo --tray\n"},
                 {"/usr/share/icons/hicolor/48x48/apps/Foo.PNG", "png"},
                 {"/usr/share/pixmaps/foo.Svg", "svg"},
                 {"/usr/bin/foo", "#!/bin/sh\n"}},
       .links = {{"/usr/share/pixmaps/rel.png", "../icons/hicolor/48x48/apps/Foo.PNG"},
                 {"/usr/share/pixmaps/abs.png", "/usr/share/icons/hicolor/48x48/apps/Foo.PNG"},
                 {"/usr/share/pixmaps/shadow.png", "/etc/shadow"}}},
      {.package = "bar",
       .version = "1.0",
       .architecture = "amd64",
       .fields = {{"Multi-Arch", "same"}},
       .files = {{"/usr/share/applications/bar.desktop", "[Desktop Entry]\nExec=bar\n"}}},
  };
}

// One line per package, NAME_VERSION_ARCH and then its entries by bare file name. The first line
// ends in CR LF and the second has a trailing semicolon, so both a stray CR and an empty last item
// have to be tolerated.
const std::string kAppList =
    "foo_1:2.0-3_amd64: foo.desktop;foo-tray.desktop\r\nbar_1.0_amd64: bar.desktop;\n";

// Cleaning happens before a test and not after it, so the state of the last test run stays on
// disk.
class Migrate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This hook also runs when the binary is started outside the sandbox, where nothing may be
    // installed.
    if (test::in_sandbox()) test::OvconfFixture::install_library();
  }
  void SetUp() override {
    // A fatal failure here leaves SetUp before the purge and the recursive deletes below, and
    // gtest then skips the test body.
    ASSERT_TRUE(test::in_sandbox());
    // The status is ignored, since dpkg may well have neither package to purge.
    sh("dpkg -P foo bar >/dev/null 2>&1");
    // The shell expands the pattern; fs::remove_all takes it literally.
    sh("rm -rf /tvr-fsold-*");
    for (const char* p :
         {"/ostree", "/sysroot", "/home", "/opt/velm-applications", "/opt/velm", "/tmp/foo",
          "/tmp/bar", "/var/log/velm", "/usr/share/applications/foo.desktop"}) {
      // A missing path is no error, and a symlink is removed without touching its target, which
      // matters for the /tmp/foo link to /etc that one test makes.
      fs::remove_all(p);
    }
    fs::create_directories("/opt/velm-applications/config");
    // alice: both desktops; bob: one; carol: none; dave: a desktop swapped for a link.
    for (const auto& [dir, owner] :
         std::vector<std::pair<std::string, std::string>>{{"/home/alice/Desktop", "1000:1000"},
                                                          {"/home/alice/桌面", "1000:1000"},
                                                          {"/home/bob/Desktop", "1001:1001"},
                                                          {"/home/carol", "1002:1002"},
                                                          {"/home/dave", "1003:1003"}}) {
      fs::create_directories(dir);
      // Numeric ids need no accounts in the sandbox. The shortcuts are later expected to carry the
      // same ids as the desktop they land on.
      sh("chown -R " + owner + " " + shell_quote(dir));
    }
    // Following this link would put a shortcut into /etc/xdg/autostart, which the first test
    // checks for.
    fs::create_symlink("/etc/xdg/autostart", "/home/dave/Desktop");
    write_file("/home/notes.txt", "not a user");
  }

  // The default compat list has one usable name, an empty line, a name that climbs out of the
  // directory and one ending in a slash; the last two are expected as warnings in the log.
  void make_old_root(const fs::path& root, const std::string& apps = kAppList,
                     const std::string& compat = "foo.desktop\n\n../../../etc/shadow\nsub/\n") {
    test::make_old_root(root, packages(), apps, compat);
    write_file(root / "etc/shadow", "old root's shadow");
    // The revision manager's lists may come from a system that wrote CR LF.
    const fs::path list = root / "var/lib/dpkg/info/foo.list";
    // "/usr\n" becomes "/usr\r\n", so a reader that strips only the LF would record a path ending
    // in CR. bar's list is left as dpkg wrote it.
    std::string text = read_file(list);
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_file(list, crlf);
  }

  // Parses the file anew on each call, so a result taken before a second run can be compared with
  // one taken after it.
  json install_json() { return json::parse(read_file(kInstall)); }
};

// Drops order and duplicates, so a comparison through it cannot notice a path recorded twice.
std::set<std::string> as_set(const json& list) {
  return std::set<std::string>(list.begin(), list.end());
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// stat does not follow a final symlink, so a link in place of a file shows up as one. %F also
// tells "regular empty file" from "regular file", which makes it a size check.
std::string mode_owner(const fs::path& p) {
  return sh("stat -c '%a %u:%g %F' " + shell_quote(p.string())).second;
}

// Follows one complete run on an ordinary host, from the release entry to the shortcuts, and then
// repeats it.
TEST_F(Migrate, OldRootBecomesAnEnvironmentWithItsApplications) {
  make_old_root("/tvr-fsold-a");
  write_file("/tvr-fsold-a/config.json", "{\"old\": true}");
  fs::create_directories("/tvr-fsold-b");  // a second old root: only the first in name order
  // The stale upgrade-a entry has to be replaced while the unrelated e7 entry survives.
  write_file(kRelease, "{\"e7\": \"/var/velm-e7\", \"upgrade-a\": \"/old\"}");

  const auto [status, out] = migrate();
  ASSERT_EQ(status, 0) << out;

  EXPECT_EQ(read_file(kRelease), python_layout(kRelease));
  EXPECT_EQ(json::parse(read_file(kRelease)),
            json({{"e7", "/var/velm-e7"}, {"upgrade-a", "/tvr-fsold-a"}}));
  // The content planted above must be gone: the file is emptied, not kept or deleted.
  EXPECT_EQ(read_file("/tvr-fsold-a/config.json"), "");
  EXPECT_EQ(mode_owner("/tvr-fsold-a/config.json"), "644 0:0 regular empty file\n");
  // The old system's setuid programs, at their old versions, are nobody else's to run.
  EXPECT_EQ(mode_owner("/tvr-fsold-a"), "700 0:0 directory\n");

  EXPECT_EQ(read_file(kInstall), python_layout(kInstall));
  const json records = install_json();
  const json& foo = records.at("foo");
  std::vector<std::string> keys;
  // nlohmann::json sorts its keys, so only ordered_json can show the order in which they were
  // written.
  const auto ordered = nlohmann::ordered_json::parse(read_file(kInstall));
  for (const auto& [key, value] : ordered.at("foo").items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "upgrade", "base_env", "path", "driver",
                                            "file", "container_file", "desktop_files"}));
  EXPECT_EQ(foo["version"], "1:2.0-3");
  EXPECT_EQ(foo["upgrade"], true);
  EXPECT_EQ(foo["base_env"], "upgrade-a");
  EXPECT_EQ(foo["path"], "/tvr-fsold-a");
  EXPECT_EQ(foo["driver"], false);
  // /usr/bin/foo is absent: desktop entries and images go to the host, the program stays in the
  // old root. Foo.PNG and foo.Svg show that the suffix is matched in either case.
  const std::set<std::string> foo_files = {"/usr/share/applications/foo.desktop",
                                           "/etc/xdg/autostart/foo-tray.desktop",
                                           "/usr/share/icons/hicolor/48x48/apps/Foo.PNG",
                                           "/usr/share/pixmaps/foo.Svg",
                                           "/usr/share/pixmaps/rel.png",
                                           "/usr/share/pixmaps/abs.png",
                                           "/usr/share/pixmaps/shadow.png"};
  EXPECT_EQ(as_set(foo["file"]), foo_files);
  // Compared as an array, so the order counts: that of the application list.
  EXPECT_EQ(foo["desktop_files"],
            json({"/usr/share/applications/foo.desktop", "/etc/xdg/autostart/foo-tray.desktop"}));
  // These are the paths of foo's dpkg list with the old root in front. dpkg starts such a list
  // with "/.", which must not become an entry.
  const std::set<std::string> container = as_set(foo["container_file"]);
  EXPECT_TRUE(container.contains("/tvr-fsold-a/usr/bin/foo"));
  EXPECT_TRUE(container.contains("/tvr-fsold-a/usr/share/pixmaps/shadow.png"));
  EXPECT_FALSE(container.contains("/tvr-fsold-a/."));
  EXPECT_FALSE(container.contains("/tvr-fsold-a/usr\r"));
  // bar's list carries its architecture, so nothing of it is found or exported.
  EXPECT_EQ(records.at("bar")["container_file"], json::array());
  EXPECT_EQ(records.at("bar")["file"], json::array());

  // The host packages: velm's own, holding what the record says.
  EXPECT_EQ(sh("dpkg-query -W -f='${Status} ${Version} ${X-Velm-Host-Package}' foo").second,
            "install ok installed 1:2.0-3 yes");
  EXPECT_EQ(sh("dpkg-query -W -f='${Status}' bar").second, "install ok installed");
  std::set<std::string> listed;
  for (const std::string& line : text_lines(sh("dpkg -L foo").second)) {
    // dpkg -L names the parent directories as well, while the record holds files only.
    if (!fs::is_directory(line)) listed.insert(line);
  }
  EXPECT_EQ(listed, foo_files);
  // The original command, with its %U, follows "velm run foo", and the TryExec line is gone.
  EXPECT_EQ(read_file("/usr/share/applications/foo.desktop"),
            "[Desktop Entry]\nExec=/usr/bin/velm run foo /usr/bin/foo %U\n");
  // Both links must yield the icon's bytes on the host.
  EXPECT_EQ(read_file("/usr/share/pixmaps/abs.png"), "png");
  EXPECT_EQ(read_file("/usr/share/pixmaps/rel.png"), "png");
  // The host's own /etc/shadow would read differently, so this text proves that the link was
  // resolved inside the old root.
  EXPECT_EQ(read_file("/usr/share/pixmaps/shadow.png"), "old root's shadow");
  // Installed by dpkg, the host-side archives are not kept.
  EXPECT_FALSE(fs::exists("/opt/velm-applications/vpws/foo_1:2.0-3-velm_amd64.deb"));
  EXPECT_FALSE(fs::exists("/opt/velm-applications/vpws/bar_1.0-velm_amd64.deb"));
  EXPECT_FALSE(fs::exists("/opt/velm-applications/vpws/vp"));
  EXPECT_FALSE(fs::exists("/tmp/foo"));
  EXPECT_FALSE(fs::exists("/tmp/bar"));

  // Shortcuts on every real desktop, the user's own, not writable by others.
  for (const auto& [copy, owner] : std::vector<std::pair<std::string, std::string>>{
           {"/home/alice/Desktop/foo.desktop", "1000:1000"},
           {"/home/alice/桌面/foo.desktop", "1000:1000"},
           {"/home/bob/Desktop/foo.desktop", "1001:1001"}}) {
    EXPECT_EQ(mode_owner(copy), "755 " + owner + " regular file\n") << copy;
    // The shortcut matches the rewritten host entry, not the old root's original.
    EXPECT_EQ(read_file(copy), read_file("/usr/share/applications/foo.desktop"));
  }
  // A home without a desktop does not get one.
  EXPECT_EQ(sh("ls -A /home/carol").second, "");
  EXPECT_FALSE(fs::exists("/etc/xdg/autostart/foo.desktop"));
  // Exactly one name in each: no bar.desktop, which the compat list does not name, and no
  // temporary file.
  EXPECT_EQ(sh("ls -A /home/alice/Desktop /home/bob/Desktop").second,
            "/home/alice/Desktop:\nfoo.desktop\n\n/home/bob/Desktop:\nfoo.desktop\n");
  EXPECT_EQ(mode_owner("/home/alice/Desktop"), "755 1000:1000 directory\n");

  const std::string log = read_file(kLog);
  for (const char* line :
       {" - velm - WARNING - 找到多个旧系统目录, 使用tvr-fsold-a, 忽略: tvr-fsold-b\n",
        " - velm - INFO - 升级基础环境构建完成\n",
        " - velm - INFO - 处理资源文件/tvr-fsold-a/var/cache/orvet-revision-manager/"
        "package-desktop.info\n",
        " - velm - INFO - 删除/tmp/foo 完成\n", " - velm - INFO - 删除/tmp/bar 完成\n",
        " - velm - INFO - 处理桌面兼容desktop文件/tvr-fsold-a/var/cache/orvet-revision-manager/"
        "compat-desktops\n",
        " - velm - WARNING - 兼容桌面文件名无效, 跳过: ../../../etc/shadow\n",
        " - velm - WARNING - 兼容桌面文件名无效, 跳过: sub/\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  // Warnings are expected in a successful run, errors are not.
  EXPECT_EQ(log.find(" - ERROR - "), std::string::npos) << log;
  EXPECT_FALSE(GlobalSingleton::marker_held(Upgrade::LOCK_FILE));

  // Run again: the same records, the packages reinstalled over velm's own.
  const auto [again, again_out] = migrate();
  EXPECT_EQ(again, 0) << again_out;
  // foo and bar are now installed on the host, so this run passes only if velm recognises them as
  // its own, unlike the native package in a later test.
  EXPECT_EQ(install_json(), records);
}

// On this layout the files are placed directly and dpkg's database stays untouched.
TEST_F(Migrate, OstreeHostPlacesBelowOptVelm) {
  fs::create_directories("/sysroot");
  make_old_root("/ostree/tvr-fsold-a");
  fs::create_directories("/tvr-fsold-z");  // not where an ostree host keeps it
  // Read after the old root is built, so that any difference afterwards is the run's doing.
  const std::string status_before = read_file("/var/lib/dpkg/status");

  const auto [status, out] = migrate();
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(json::parse(read_file(kRelease)), json({{"upgrade-a", "/ostree/tvr-fsold-a"}}));
  const json foo = install_json().at("foo");
  for (const std::string path : foo["file"]) {
    EXPECT_TRUE(path.starts_with("/opt/velm/")) << path;
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  // desktop_files keeps the path without the /opt/velm prefix, although the entries of "file"
  // carry it.
  EXPECT_EQ(foo["desktop_files"][0], "/usr/share/applications/foo.desktop");
  EXPECT_EQ(foo["path"], "/ostree/tvr-fsold-a");
  EXPECT_EQ(read_file("/opt/velm/usr/share/pixmaps/shadow.png"), "old root's shadow");
  // etc comes from foo-tray.desktop in /etc/xdg/autostart, usr from everything else.
  EXPECT_EQ(sh("ls -A /opt/velm").second, "etc\nusr\n");
  EXPECT_EQ(read_file("/var/lib/dpkg/status"), status_before);
  EXPECT_FALSE(fs::exists("/usr/share/applications/foo.desktop"));
  EXPECT_EQ(read_file("/home/bob/Desktop/foo.desktop"),
            read_file("/opt/velm/usr/share/applications/foo.desktop"));
  EXPECT_FALSE(fs::exists("/opt/velm-applications/vpws/vp"));
}

// Lines are handled in order: foo is finished before the bad line, bar is never reached, and
// neither are the shortcuts, which come after the whole list.
TEST_F(Migrate, MalformedLineEndsTheRunKeepingEarlierRecords) {
  make_old_root("/tvr-fsold-a",
                "foo_1:2.0-3_amd64: foo.desktop;foo-tray.desktop\nfoo bar\n"
                "bar_1.0_amd64: bar.desktop;\n");
  const auto [status, out] = migrate();
  EXPECT_EQ(status, VelmErrors::UPGRADE_ERROR.code) << out;
  const json records = install_json();
  EXPECT_TRUE(records.contains("foo"));
  EXPECT_FALSE(records.contains("bar"));
  EXPECT_FALSE(fs::exists("/home/alice/Desktop/foo.desktop"));
  EXPECT_NE(read_file(kLog).find(" - ERROR - 升级迁移中止: 应用列表的行无效"), std::string::npos);
  EXPECT_FALSE(GlobalSingleton::marker_held(Upgrade::LOCK_FILE));
}

TEST_F(Migrate, HeldDpkgLockIsAnErrorAndNoRecord) {
  make_old_root("/tvr-fsold-a");
  // An fcntl lock belongs to a process, so a separate one has to hold it. /tmp/locked appears only
  // once the lock is taken.
  const pid_t holder = test::start_session({"python3", "-c",
                                            "import fcntl, time\n"
                                            "f = open('/var/lib/dpkg/lock-frontend', 'w')\n"
                                            "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                            "open('/tmp/locked', 'w').close()\n"
                                            "time.sleep(120)\n"});
  // Waits at most 200 × 20 ms = 4 s for the holder.
  for (int i = 0; i < 200 && !fs::exists("/tmp/locked"); ++i) ::usleep(20000);
  const auto [status, out] = migrate();
  ::kill(-holder, SIGKILL);
  fs::remove("/tmp/locked");
  EXPECT_EQ(status, VelmErrors::PACKAGE_INSTALL_FAIL.code) << out;
  const std::string log = read_file(kLog);
  EXPECT_NE(log.find(" - ERROR - 安装/opt/velm-applications/vpws/foo_1:2.0-3-velm_amd64.deb失败: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("lock"), std::string::npos) << log;
  // The file need not exist after a failed first package; the first operand keeps install_json()
  // from parsing a missing one.
  EXPECT_FALSE(fs::exists(kInstall) && install_json().contains("foo"));
  EXPECT_FALSE(fs::exists("/tmp/foo"));
}

// A refused package does not stop the list: bar is still migrated, and the run reports the error
// through its exit status.
TEST_F(Migrate, NativeHostPackageOfTheSameNameIsLeftAlone) {
  test::TempDir debs;
  const auto [rc, installed] = test::run(
      {"dpkg", "-i",
       test::build_deb(
           {.package = "foo", .version = "9.0", .files = {{"/usr/share/foo-native", "n"}}},
           debs.path())
           .string()});
  ASSERT_EQ(rc, 0) << installed;
  make_old_root("/tvr-fsold-a");
  const auto [status, out] = migrate();
  EXPECT_EQ(status, VelmErrors::UPGRADE_ERROR.code) << out;
  // With its epoch, 1:2.0-3 is newer than 9.0, so dpkg alone would have accepted it as an upgrade.
  EXPECT_EQ(sh("dpkg-query -W -f='${Version}' foo").second, "9.0");
  const json records = install_json();
  EXPECT_FALSE(records.contains("foo"));
  EXPECT_TRUE(records.contains("bar"));
  EXPECT_NE(read_file(kLog).find(" - ERROR - 宿主机已安装非velm生成的软件包foo, 不迁移\n"),
            std::string::npos);
  // The shortcut's entry is not on the host: one error, the run still ends.
  EXPECT_NE(
      read_file(kLog).find(" - ERROR - 兼容桌面文件/usr/share/applications/foo.desktop无法读取"),
      std::string::npos);
}

TEST_F(Migrate, RunningInstallRefusesTheRun) {
  make_old_root("/tvr-fsold-a");
  // Held by the test process until the end of the scope, so the child finds the lock taken.
  const GlobalSingleton install(Upgrade::LOCK_FILE);
  const auto [status, out] = migrate();
  EXPECT_EQ(status, VelmErrors::SINGLE_ERROR.code) << out;
  // The refusal comes before the first write, to the records as well as to the old root.
  EXPECT_FALSE(fs::exists(kRelease));
  EXPECT_FALSE(fs::exists(kInstall));
  EXPECT_FALSE(fs::exists("/tvr-fsold-a/config.json"));
}

TEST_F(Migrate, NoOldRoot) {
  const auto [status, out] = migrate();
  EXPECT_EQ(status, VelmErrors::UPGRADE_ERROR.code) << out;
  EXPECT_NE(read_file(kLog).find(" - ERROR - 升级迁移中止: No compatible layer found\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(kRelease));
}

TEST_F(Migrate, HostileStagingAndLeftoverTree) {
  make_old_root("/tvr-fsold-a");
  // A link at the staging name, and a crashed install's file in the shared tree.
  fs::create_symlink("/etc", "/tmp/foo");
  write_file("/opt/velm-applications/vpws/vp/usr/share/leftover", "x");
  // Names only: this catches entries added to or removed from /etc, not changed contents.
  const std::string etc_before = sh("ls -A /etc").second;
  const auto [status, out] = migrate();
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(sh("ls -A /etc").second, etc_before);
  EXPECT_FALSE(fs::exists("/etc/usr"));
  EXPECT_FALSE(fs::exists("/usr/share/leftover"));
  const json records = install_json();
  for (const std::string path : records.at("foo")["file"]) {
    EXPECT_EQ(path.find("leftover"), std::string::npos);
  }
  // fs::exists follows links and is false for a dangling one, so is_symlink is asked as well.
  EXPECT_FALSE(fs::is_symlink("/tmp/foo") || fs::exists("/tmp/foo"));
}

}  // namespace
}  // namespace velm
