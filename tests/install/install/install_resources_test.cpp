// The export of a package's resources in the sandbox: a rich fixture .deb and what its install
// left in the environment, through the handlers, the host-side package installed for real with
// dpkg and the host's desktop and mime databases; an empty package's log; a handler that raises;
// hostile trees; the host desktop entries put into the environment; the icon opt directories.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>

#include "common/json/json.h"
#include "common/text/os_error.h"
#include "install/install/install.h"
#include "resource/resource.h"
#include "support/deb_fixture.h"
#include "support/memory_log.h"
#include "support/support.h"

namespace velm::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;

// The e7u1 in the paths below is spelled out again, not built from this name, so both must change
// together: state() hands this one to the install as base_env, while the tests write into the tree
// under the other.
const std::string kEnv = "e7u1";
const std::string kEnvTree = "/opt/velm-applications/e7u1";
// Tests put files in upper to play what maintainer scripts left in the environment, and in merge
// to play the environment's own view of its desktop entries. Both are built from kEnvTree, so it
// has to be defined first in this file.
const std::string kUpper = kEnvTree + "/upper";
const std::string kMerge = kEnvTree + "/merge";
// The sandbox's udevadm notes its calls here, one line of arguments for a call. A missing file
// means that udevadm was not called since SetUp removed it.
const char* kUdevCalls = "/run/velm-udevadm.calls";
const char* kUdevDaemon = "/run/velm-udevadm.daemon";  // the sandbox's udevadm answers
const char* kRefreshCalls = "/run/velm-refresh.calls";
const char* kOptFile = "/etc/velm/container-opt-path";

// Permission bits of the path itself, or -1 when lstat fails for whatever reason. A link is not
// followed, so a dangling one still has a mode. The mask drops the file type: 0100644 becomes
// 0644, which can be compared with the octal literals in the tests.
int mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Unlike fs::exists, this counts a dangling link as present, which matters where a test must prove
// that a link was not exported. A path that cannot be reached counts as absent.
bool exists(const std::string& path) { return mode_of(path) >= 0; }

// A missing file and an empty one give the same result. Where the difference matters, the test
// asks exists() as well.
std::string read_or_empty(const std::string& path) {
  return exists(path) ? read_file(path) : std::string();
}

// Splits on newlines without adding an empty element for the final one: "a\nb\n" gives {"a", "b"},
// and "a\n\nb" keeps the empty middle line. The tests use it on dpkg -L output so that a path must
// match a whole line, not just the start of a longer path.
Strings lines_of(const std::string& text) {
  Strings out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    // A last line without a newline runs to the end of the text; from then becomes size + 1 and
    // the loop ends.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

// Exec and TryExec are both here because the export treats them differently: the first is
// rewritten, the second dropped. The MimeType line is what puts an entry into mimeinfo.cache.
// Other packages' tests reuse this text, so its program path does not follow their names.
const std::string kDesktop =
    "[Desktop Entry]\nType=Application\nName=Rich\nExec=/opt/richapp/bin/richapp %U\n"
    "TryExec=/opt/richapp/bin/richapp\nIcon=richapp\nMimeType=application/x-richapp;\n";
// A complete description that the real update-mime-database can compile: the rich package's test
// looks for the glob in the generated application/x-richapp.xml.
const std::string kMimeXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <mime-type type=\"application/x-richapp\">\n"
    "    <comment>Rich document</comment>\n"
    "    <glob pattern=\"*.rich\"/>\n"
    "  </mime-type>\n"
    "</mime-info>\n";
// Policies are exported unchanged, so tests compare the placed file with this text byte for byte.
const std::string kPolicy =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
    "<policyconfig>\n  <action id=\"org.richapp.run\">\n    <description>Run</description>\n"
    "    <message>Run</message>\n    <defaults><allow_active>yes</allow_active></defaults>\n"
    "  </action>\n</policyconfig>\n";

// The tests work on the host's real paths, so they share one machine and depend on TearDown to
// return it. A typical test fills the tree, calls package() and state(), runs the install step and
// then looks at the host, the log and the state.
class Resources : public ::testing::Test {
 protected:
  // The skip leaves SetUp before anything is created. Googletest still runs TearDown after a skip,
  // which is why the same sandbox check stands there too.
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "writes the host's fixed paths: sandbox only";
    fs::create_directories(kUpper);
    fs::create_directories(kMerge);
    // The call records are appended to, so lines from an earlier test would spoil the exact
    // comparisons. Removing the daemon's file makes "no udev daemon answers" the starting state; a
    // test that wants one writes that file itself.
    fs::remove(kUdevCalls);
    fs::remove(kUdevDaemon);
    fs::remove(kRefreshCalls);
  }
  // Undoes what the fixture and the installs leave at these fixed places. Files that a test writes
  // elsewhere on the host, such as an entry in /usr/share/applications, are that test's own to
  // remove.
  void TearDown() override {
    if (!in_sandbox()) return;
    // The output and the result are ignored because a name is listed as soon as its .deb is built:
    // some tests never get as far as an installed package, and one purges it itself.
    for (const auto& name : installed) sh("dpkg -P " + name + " >/dev/null 2>&1");
    // A /sysroot left behind would make the next test's installs take the ostree path, and
    // left-over recording scripts would keep the real database tools from running. remove_all
    // accepts a path that does not exist, so a test need not have made them all.
    for (const char* p : {"/opt/velm-applications", "/sysroot", "/opt/velm", "/opt/system",
                          "/usr/local/sbin/update-desktop-database",
                          "/usr/local/sbin/update-mime-database", kOptFile}) {
      fs::remove_all(p);
    }
  }

  // The package built and extracted as the job does, in /tmp/<name>.
  std::unique_ptr<Package> package(const DebSpec& spec) {
    // The .deb is built under the test's own temporary directory, and the Package reports to the
    // fixture's log, so messages from building the tree and from the install are found in one
    // place.
    auto d = std::make_unique<Package>(build_deb(spec, work / "debs").string(), log);
    installed.push_back(spec.package);
    return d;
  }

  // A fresh state for one package, with nothing carried over from an earlier call except the
  // shared log. Tests that install several packages or rounds take a new one each time, so
  // list_files and the refresh marks tell only of the current install.
  InstallState state() {
    InstallState s;
    s.log = &log;
    s.base_env = kEnv;
    return s;
  }

  // The refresh commands record the install's own calls instead of running; the host's dpkg
  // triggers (desktop-file-utils, shared-mime-info) reach them too, and are left out.
  static void record_refreshes() {
    for (const char* tool : {"update-desktop-database", "update-mime-database"}) {
      // The script appends, so a refresh that ran twice leaves two lines and the test sees it. A
      // recorded line is the tool's name and its arguments, for example "update-mime-database
      // /usr/share/mime". DPKG_MAINTSCRIPT_PACKAGE is set by dpkg for maintainer scripts, which is
      // how a trigger's call is told from the install's own.
      write_file(std::string("/usr/local/sbin/") + tool,
                 std::string("#!/bin/sh\n[ -n \"$DPKG_MAINTSCRIPT_PACKAGE\" ] || echo \"") + tool +
                     " $*\" >> " + kRefreshCalls + "\n");
      fs::permissions(std::string("/usr/local/sbin/") + tool, fs::perms(0755));
    }
  }

  // Holds dpkg's front-end lock as another front end would, for the whole call: the
  // descriptor, or -1.
  static int hold_dpkg_lock() {
    // The caller must close the descriptor to release the lock. A record lock belongs to the
    // process, so a dpkg started as a child meets it as a foreign lock; closing any other
    // descriptor of the same file in this process would release it too.
    const int lock = ::open("/var/lib/dpkg/lock-frontend", O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    // The zeroed start and length, with SEEK_SET, cover the file from its first byte to its end,
    // however long it is.
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    // F_SETLK does not wait: if another process has the lock, the call fails at once and the
    // caller's assertion on the result stops the test.
    if (lock >= 0 && ::fcntl(lock, F_SETLK, &held) != 0) {
      ::close(lock);
      return -1;
    }
    return lock;
  }

  MemoryLog log;
  TempDir work{"velm-resources"};
  // Filled by package() and read by TearDown. A name may be in it twice, when a test builds the
  // same package again; the second purge then has nothing to do.
  Strings installed;
};

// The fixture pairs files that must be exported with near misses in the same directories: an entry
// in a subdirectory, an .xml among the policies, a theme index. The test first checks where files
// landed and with what mode, then how their contents were rewritten, then the host's databases and
// the log.
TEST_F(Resources, RichPackageReachesTheHostThroughItsHostSidePackage) {
  DebSpec spec{
      .package = "richapp",
      .version = "2.1",
      .files =
          {{"/usr/share/applications/richapp.desktop", kDesktop},
           {"/usr/share/applications/sub/inner.desktop", kDesktop},
           {"/usr/share/applications/.hidden.desktop", kDesktop},
           {"/etc/xdg/autostart/richapp-tray.desktop", kDesktop},
           {"/usr/share/icons/hicolor/48x48/apps/richapp.png", "png48"},
           {"/usr/share/icons/hicolor/scalable/apps/richapp.svg", "<svg/>"},
           {"/usr/share/icons/hicolor/scalable/mimetypes/application-x-richapp.svg", "<svg/>"},
           {"/usr/share/icons/hicolor/index.theme", "[Icon Theme]\n"},
           {"/usr/share/pixmaps/richapp.xpm", "xpm"},
           {"/usr/share/mime/packages/richapp.xml", kMimeXml},
           {"/lib/systemd/system/richapp.service",
            "[Service]\nExecStart=-/opt/richapp/bin/richappd --serve\n"},
           {"/etc/systemd/system/richapp-helper.service",
            "[Service]\nExecStart=/opt/richapp/bin/helper\n"},
           {"/etc/init.d/richapp", "#!/bin/sh\nexit 0\n"},
           {"/usr/share/dbus-1/services/org.richapp.Service.service",
            "[D-BUS Service]\nName=org.richapp.Service\nExec=/opt/richapp/bin/richapp --dbus\n"},
           {"/etc/dbus-1/system.d/org.richapp.conf", "<busconfig/>\n"},
           {"/etc/udev/rules.d/70-richapp.rules", "SUBSYSTEM==\"usb\"\n"},
           {"/etc/udev/rules.d/README", "rules\n"},
           {"/lib/udev/rules.d/71-richapp.rules", "SUBSYSTEM==\"usb\"\n"},
           {"/usr/share/polkit-1/actions/org.richapp.policy", kPolicy},
           {"/usr/share/polkit-1/actions/org.richapp.xml", "<x/>\n"},
           {"/opt/richapp/doc/index.html", "<html/>\n"},
           {"/opt/richapp/bin/richapp", "#!/bin/sh\n"}},
      .executables = {"/etc/init.d/richapp", "/opt/richapp/bin/richapp"},
      .links = {{"/etc/systemd/system/multi-user.target.wants/richapp-helper.service",
                 "../richapp-helper.service"}}};
  auto d = package(spec);
  // What its maintainer scripts made in the environment, after the extraction.
  write_file(kUpper + "/usr/share/applications/richapp-extra.desktop", kDesktop);
  // These go straight into the environment's upper tree and are not in the .deb, so their
  // appearance on the host shows that the export reads the environment as well as the unpacked
  // package.
  write_file(kUpper + "/etc/udev/rules.d/72-generated.rules", "SUBSYSTEM==\"usb\"\n");
  write_file(kUpper + "/usr/bin/richapp-cli", "#!/bin/sh\n");
  fs::permissions(kUpper + "/usr/bin/richapp-cli", fs::perms(0755));
  // The environment's copy differs from the package's entry, so the checks below can tell whether
  // it was this text that was saved as the .bak file.
  write_file(kMerge + "/usr/share/applications/richapp.desktop", "[Desktop Entry]\nenv\n");

  InstallState s = state();
  // The null record stands for a package without an earlier install. The last argument is the
  // directory that the package was unpacked in, which the handlers strip from a file's path to
  // find its place on the host.
  Install::resource_manager(s, Json(nullptr), *d, "/tmp/richapp");

  struct Row {
    std::string host;
    int mode;
  };
  // Most files keep their path. The command from the environment's /usr/bin moves below /opt/velm,
  // because what lands there is a wrapper, not the program. The 0755 rows are the init script and
  // that wrapper.
  const std::vector<Row> rows = {
      {"/usr/share/applications/richapp.desktop", 0644},
      {"/usr/share/applications/.hidden.desktop", 0644},
      {"/usr/share/applications/richapp-extra.desktop", 0644},
      {"/etc/xdg/autostart/richapp-tray.desktop", 0644},
      {"/usr/share/icons/hicolor/48x48/apps/richapp.png", 0644},
      {"/usr/share/icons/hicolor/scalable/apps/richapp.svg", 0644},
      {"/usr/share/icons/hicolor/scalable/mimetypes/application-x-richapp.svg", 0644},
      {"/usr/share/pixmaps/richapp.xpm", 0644},
      {"/usr/share/mime/packages/richapp.xml", 0644},
      {"/lib/systemd/system/richapp.service", 0644},
      {"/etc/systemd/system/richapp-helper.service", 0644},
      {"/etc/init.d/richapp", 0755},
      {"/usr/share/dbus-1/services/org.richapp.Service.service", 0644},
      {"/etc/dbus-1/system.d/org.richapp.conf", 0644},
      {"/etc/udev/rules.d/70-richapp.rules", 0644},
      {"/etc/udev/rules.d/README", 0644},
      {"/etc/udev/rules.d/72-generated.rules", 0644},
      {"/lib/udev/rules.d/71-richapp.rules", 0644},
      {"/opt/velm/usr/bin/richapp-cli", 0755},
      {"/opt/richapp/doc/index.html", 0644},
  };
  // dpkg's own record is asked as well as the file system: a file that was merely copied to the
  // host would exist but would not be removed with the host-side package.
  const auto [status, listing] = run({"dpkg", "-L", "richapp"});
  ASSERT_EQ(status, 0) << listing;
  const Strings owned = lines_of(listing);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_THAT(owned, Contains(row.host));
    EXPECT_EQ(mode_of(row.host), row.mode);
  }
  // Three reasons to stay behind: the applications directory is not searched below its first
  // level, only .policy files count as actions, and a program under /opt runs inside the
  // environment. The host must lack the files too, not only dpkg's list.
  for (const char* absent :
       {"/usr/share/applications/sub/inner.desktop", "/usr/share/polkit-1/actions/org.richapp.xml",
        "/opt/richapp/bin/richapp"}) {
    EXPECT_THAT(owned, Not(Contains(absent)));
    EXPECT_FALSE(exists(absent)) << absent;
  }
  // Only "apps" is taken below the theme.
  EXPECT_THAT(owned, Not(Contains("/usr/share/icons/hicolor/index.theme")));
  // The newline in front ties Exec= to the start of a line; without it, a TryExec= line could
  // satisfy a search for the same text.
  EXPECT_THAT(read_file("/usr/share/applications/richapp.desktop"),
              HasSubstr("\nExec=/usr/bin/velm run richapp /opt/richapp/bin/richapp %U\n"));
  EXPECT_THAT(read_file("/usr/share/applications/richapp.desktop"), Not(HasSubstr("TryExec")));
  // The "-" that tells systemd to ignore a failing command has to stay in front of the whole new
  // command: "-/opt/..." becomes "-/usr/bin/velm run richapp /opt/...". Put after velm's path, it
  // would be part of an argument.
  EXPECT_THAT(
      read_file("/lib/systemd/system/richapp.service"),
      HasSubstr("\nExecStart=-/usr/bin/velm run richapp /opt/richapp/bin/richappd --serve"));
  EXPECT_THAT(read_file("/usr/share/dbus-1/services/org.richapp.Service.service"),
              HasSubstr("\nExec=/usr/bin/velm run richapp /opt/richapp/bin/richapp --dbus\n"));
  // The wrapper names the program by its path inside the environment, with the upper directory's
  // prefix removed, and "$@" passes arguments with spaces through unbroken.
  EXPECT_EQ(read_file("/opt/velm/usr/bin/richapp-cli"),
            "#!/bin/bash\nexec /usr/bin/velm run richapp /usr/bin/richapp-cli \"$@\"\n");

  // The action goes to the host's directory itself, outside the package, and is recorded.
  EXPECT_EQ(read_file("/usr/share/polkit-1/actions/org.richapp.policy"), kPolicy);
  EXPECT_THAT(owned, Not(Contains("/usr/share/polkit-1/actions/org.richapp.policy")));
  // dpkg does not know this file, so the state's list is the only record by which a later removal
  // or reinstall can recognize it.
  EXPECT_THAT(s.list_files, Contains("/usr/share/polkit-1/actions/org.richapp.policy"));
  EXPECT_THAT(s.list_files, Contains("/usr/share/applications/richapp.desktop"));
  EXPECT_THAT(s.list_files, Contains(kMerge + "/usr/share/applications/richapp.desktop.bak"));
  EXPECT_EQ(read_file(kMerge + "/usr/share/applications/richapp.desktop.bak"),
            "[Desktop Entry]\nenv\n");

  // The rewritten entries must still be valid by the freedesktop rules, which checks on single
  // lines would not show.
  for (const char* entry :
       {"/usr/share/applications/richapp.desktop", "/etc/xdg/autostart/richapp-tray.desktop"}) {
    const auto [valid, why] = run({"desktop-file-validate", entry});
    EXPECT_EQ(valid, 0) << entry << ": " << why;
  }
  // The expected names are in byte order: "." comes before "r", and "richapp-extra" before
  // "richapp.desktop" because "-" (0x2D) is below "." (0x2E). The autostart entry has the same
  // MimeType but lies outside the directory that this cache covers.
  EXPECT_THAT(
      read_file("/usr/share/applications/mimeinfo.cache"),
      HasSubstr("application/x-richapp=.hidden.desktop;richapp-extra.desktop;richapp.desktop;\n"));
  EXPECT_THAT(read_file("/usr/share/mime/application/x-richapp.xml"), HasSubstr("*.rich"));
  // No udev daemon answers in the sandbox: the rules are in place, nothing is replayed, and one
  // line says why.
  EXPECT_EQ(read_file(kUdevCalls), "control --reload\n");
  EXPECT_THAT(log.messages(), Contains(HasSubstr("udev 规则未重新加载（没有 udev 守护进程应答）")));

  // The lists the handlers logged, and the tree gone with the install.
  const Strings messages = log.messages();
  EXPECT_THAT(messages, Contains(HasSubstr("udev rules_list: ['/tmp/richapp/etc/udev/rules.d/")));
  EXPECT_THAT(messages, Contains(HasSubstr("postinst 处理desktop文件列表['/tmp/richapp/")));
  // This is the tree in which the host-side package is put together. Files left in it could end up
  // in the next package.
  EXPECT_FALSE(exists("/opt/velm-applications/vpws/vp"));
}

// A package that has none of the handlers' directories (most have few) installs without a word
// about them: nothing is missing that should be there.
TEST_F(Resources, AnEmptyPackageLogsNoErrorForTheDirectoriesItLacks) {
  // The plain round has to come first: creating /sysroot switches the install to ostree handling,
  // and the directory stays until TearDown.
  for (const bool ostree : {false, true}) {
    SCOPED_TRACE(ostree ? "ostree" : "plain");
    if (ostree) fs::create_directories("/sysroot");
    log.clear();
    record_refreshes();
    // The ostree round needs a name of its own. The plain round's package is still installed, and
    // dpkg-query would answer for it.
    const std::string name = ostree ? "emptyapp-ostree" : "emptyapp";
    auto d = package({.package = name, .files = {{"/usr/share/doc/" + name + "/README", "x"}}});
    InstallState s = state();
    Install::resource_manager(s, Json(nullptr), *d, "/tmp/" + name);
    EXPECT_THAT(log.errors(), IsEmpty());
    EXPECT_THAT(log.messages(), Contains("udev rules_list: []"));
    EXPECT_THAT(log.messages(), Contains("postinst 处理desktop文件列表[]"));
    // Plain hosts get the host-side package; ostree hosts get its files placed, no package.
    const auto [queried, status] = run({"dpkg-query", "-W", "-f=${Status}", name});
    // When the query fails its output is an error text, so it is replaced by an empty string
    // before the comparison. On ostree an installed package would therefore show as "install ok
    // installed" against "".
    EXPECT_EQ(queried == 0 ? status : "", ostree ? "" : "install ok installed");
  }
}

// A refresh runs only when the package exported a file that its database reads: any other run
// would rebuild the same database. The udev rules are reloaded with the export; the desktop and
// mime databases with the export of the batch's last package, or when the batch ends early.
TEST_F(Resources, EachRefreshRunsOnlyForTheKindOfFileItReads) {
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=R\nExec=/usr/bin/r\nMimeType=text/x-r;\n";
  const std::string mime =
      "<?xml version=\"1.0\"?>\n<mime-info "
      "xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
      "<mime-type type=\"text/x-r\"><glob pattern=\"*.r\"/></mime-type>\n</mime-info>\n";
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // Which of the three refreshes the row's files call for. The rows cover no kind, one kind at a
    // time and all together, so a refresh tied to the wrong kind of file shows up.
    bool desktops, mimes, udev;
  };
  const std::vector<Row> rows = {
      {"refnone", {{"/usr/share/doc/refnone/README", "x"}}, false, false, false},
      {"refdesk", {{"/usr/share/applications/refdesk.desktop", entry}}, true, false, false},
      {"refmime", {{"/usr/share/mime/packages/refmime.xml", mime}}, false, true, false},
      {"refudev", {{"/lib/udev/rules.d/60-refudev.rules", "KERNEL==\"x\"\n"}}, false, false, true},
      {"refall",
       {{"/usr/share/applications/refall.desktop", entry},
        {"/usr/share/mime/packages/refall.xml", mime},
        {"/etc/udev/rules.d/60-refall.rules", "KERNEL==\"y\"\n"}},
       true,
       true,
       true},
  };
  // A udev daemon answers here: the reload is followed by the replay.
  write_file(kUdevDaemon, "");
  for (const bool ostree : {false, true}) {
    if (ostree) fs::create_directories("/sysroot");
    // On an ostree host the exported files lie below /opt/velm, so the databases to rebuild are
    // the ones there.
    const std::string prefix = ostree ? "/opt/velm" : "";
    for (const Row& row : rows) {
      for (const bool last : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + (ostree ? " ostree" : " plain") +
                     (last ? ", the batch's last" : ""));
        // Both records start empty for this install; the lines of the round before would otherwise
        // count as its own.
        fs::remove(kRefreshCalls);
        fs::remove(kUdevCalls);
        record_refreshes();
        // For example "refdesk-o-l" for the last package of a batch on ostree. The suffixes keep
        // all twenty package names apart, as the packages stay installed until TearDown.
        const std::string name = std::string(row.name) + (ostree ? "-o" : "") + (last ? "-l" : "");
        // Files of their own: another package's file on the host is not exported again.
        auto files = row.files;
        // Only the copy is changed, so the next round again starts from the row's plain name.
        // "/usr/share/applications/refdesk.desktop" becomes ".../refdesk-l.desktop". A row's paths
        // must contain its name: replace() throws when find() returns npos.
        for (auto& [path, content] : files)
          path.replace(path.find(row.name), strlen(row.name), name);
        auto d = package({.package = name, .files = files});
        InstallState s = state();
        s.last_of_batch = last;
        Install::resource_manager(s, Json(nullptr), *d, "/tmp/" + name);
        // The udev expectation uses neither last nor ostree: rules are reloaded during the export
        // itself, wherever the package stands in the batch.
        EXPECT_EQ(read_or_empty(kUdevCalls),
                  row.udev ? "control --reload\ntrigger -s usb --action=add\n" : "");
        // Built in the order in which the commands must run, desktop before mime, since the record
        // is compared as one string.
        std::string expected;
        if (row.desktops)
          expected += "update-desktop-database " + prefix + "/usr/share/applications\n";
        if (row.mimes) expected += "update-mime-database " + prefix + "/usr/share/mime\n";
        // For "refall" in the middle of a batch the record is still empty here and gets its two
        // lines from the call below. As the last package it has both lines already, and the call
        // below must add none.
        EXPECT_EQ(read_or_empty(kRefreshCalls), last ? expected : "");
        Install::refresh_host_databases(s);
        EXPECT_EQ(read_or_empty(kRefreshCalls), expected);
        // Each database once: a second end of the batch finds nothing marked.
        Install::refresh_host_databases(s);
        EXPECT_EQ(read_or_empty(kRefreshCalls), expected);
      }
    }
  }
}

// Order matters in this test: the failing handler comes before the udev and desktop ones, so the
// absence of their log lines, of s.desktops and of any listed file shows that the install stopped
// there and did not go on to the next handler.
TEST_F(Resources, RaisingHandlerStopsEverythingAfterIt) {
  record_refreshes();
  // The init-script directory is a file: listing it fails after the six unit directories.
  auto d = package({.package = "brokenapp",
                    .files = {{"/etc/init.d", "not a directory"},
                              {"/usr/share/applications/brokenapp.desktop", kDesktop}}});
  InstallState s = state();
  // The error reaches the caller as the standard library's type, not as a VelmError: a handler's
  // file system failure is not translated on the way up.
  EXPECT_THROW(Install::resource_manager(s, Json(nullptr), *d, "/tmp/brokenapp"),
               std::system_error);
  const Strings messages = log.messages();
  EXPECT_THAT(messages, Not(Contains(HasSubstr("udev rules_list"))));
  EXPECT_THAT(messages, Not(Contains(HasSubstr("postinst 处理desktop文件列表"))));
  EXPECT_FALSE(s.desktops);
  EXPECT_THAT(s.list_files, IsEmpty());
  EXPECT_NE(run({"dpkg-query", "-W", "brokenapp"}).first, 0);
  Install::refresh_host_databases(s);  // nothing was exported: nothing to rebuild
  // exists() is used and not read_or_empty(), because the file must not have been made at all; an
  // empty one would mean that something had touched it.
  EXPECT_FALSE(exists(kRefreshCalls));
  EXPECT_FALSE(exists(kUdevCalls));
}

// A host-side package that dpkg cannot install ends the package: no refresh after it.
TEST_F(Resources, HostSidePackageThatCannotBeInstalledEndsThePackage) {
  record_refreshes();
  auto d = package({.package = "blockedapp",
                    .files = {{"/usr/share/applications/blockedapp.desktop", kDesktop}}});
  // Another front end holds dpkg's lock for the whole call.
  const int lock = hold_dpkg_lock();
  ASSERT_GE(lock, 0);
  InstallState s = state();
  // Caught by hand, since EXPECT_THROW would check the type but not which error code it carries.
  // Reaching the line after the call is the failure.
  try {
    Install::resource_manager(s, Json(nullptr), *d, "/tmp/blockedapp");
    ADD_FAILURE() << "no error";
  } catch (const VelmError& e) {
    EXPECT_EQ(e.code(), VelmErrors::PACKAGE_INSTALL_FAIL.code);
  }
  ::close(lock);
  // The path shows that the .deb was already built and that the failure lies in installing it. The
  // version part is 1.0 although the spec here sets none, so a change of the fixture's default
  // would show up in this text.
  EXPECT_THAT(
      log.errors(),
      Contains(HasSubstr("安装/opt/velm-applications/vpws/blockedapp_1.0-velm_all.deb失败: ")));
  EXPECT_NE(run({"dpkg-query", "-W", "blockedapp"}).first, 0);
  // The entry was ready for export when dpkg refused, yet the package must leave no mark behind
  // for the end of the batch.
  Install::refresh_host_databases(s);
  EXPECT_FALSE(exists(kRefreshCalls));
  EXPECT_FALSE(exists(kUdevCalls));
}

// Plants both an entry and a control file in the staging tree. If the tree were reused, the entry
// would show in the new package's file list, and the old control file could make dpkg install a
// package named stale.
TEST_F(Resources, StaleTreeOfAnEarlierInstallIsNotExported) {
  write_file("/opt/velm-applications/vpws/vp/usr/share/applications/stale.desktop", kDesktop);
  write_file("/opt/velm-applications/vpws/vp/DEBIAN/control", "Package: stale\n");
  record_refreshes();
  auto d = package({.package = "freshapp", .files = {{"/usr/share/doc/freshapp/README", "x"}}});
  InstallState s = state();
  Install::resource_manager(s, Json(nullptr), *d, "/tmp/freshapp");
  const auto [status, listing] = run({"dpkg", "-L", "freshapp"});
  ASSERT_EQ(status, 0) << listing;
  EXPECT_THAT(listing, Not(HasSubstr("stale")));
  EXPECT_NE(run({"dpkg-query", "-W", "stale"}).first, 0);
  EXPECT_THAT(s.list_files, Not(Contains(HasSubstr("stale"))));
}

// What a tree holds: path to (mode, size, modification time), links not followed; /etc/velm,
// where the opt-directory file is consumed, left out.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // Errors go into ec instead of being thrown. A directory that cannot be opened gives an empty
  // map, and a failing step ends the walk with what was gathered so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (it->path().string().starts_with("/etc/velm")) continue;
    // An entry that vanished between the listing and this call is left out and does not stop the
    // walk.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                               std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// The package tries several ways to lead the export elsewhere: a whole directory that is a link,
// single files that are links, a policy name already taken, and opt directories that leave the
// environment. The install must finish, report them, and still export the package's legitimate
// action.
TEST_F(Resources, HostileTreesChangeNothingOutsideTheirRoots) {
  const std::string actions = "/usr/share/polkit-1/actions";
  // An action of another application already on the host, in no package's record.
  write_file(actions + "/org.other.app.policy", "other\n");
  write_file(kOptFile, "[\"/../../etc\", \"relative/dir\"]");
  // Taken after the opt-directory file is written and before the package is built, so that
  // whatever differs afterwards comes from the package or its install.
  const auto etc_before = snapshot("/etc");
  const auto actions_before = snapshot(actions);
  const std::string shadow_before = read_file("/etc/shadow");
  record_refreshes();

  auto d = package({.package = "hostileapp",
                    .files = {{"/usr/share/polkit-1/actions/org.other.app.policy", kPolicy},
                              {"/usr/share/polkit-1/actions/org.hostile.app.policy", kPolicy}},
                    .links = {{"/usr/share/applications", "/etc"},
                              {"/etc/xdg/autostart/evil.desktop", "/etc/shadow"},
                              {"/usr/share/pixmaps/evil.png", "../../../../../../etc/shadow"},
                              {"/usr/share/mime/packages/evil.xml", "/etc/passwd"}}});
  // With ".." stopped at the root, "/../../etc" would mean the environment's /etc and find this
  // program. The wrapper it would then get is what the search for "/opt/velm/usr/bin" at the end
  // rules out.
  write_file(kUpper + "/etc/tool", "#!/bin/sh\n");
  fs::permissions(kUpper + "/etc/tool", fs::perms(0755));
  InstallState s = state();
  Install::resource_manager(s, Json(nullptr), *d, "/tmp/hostileapp");

  const std::string unpack = "/tmp/hostileapp";
  EXPECT_THAT(log.errors(),
              Contains(unpack + "/usr/share/applications lies behind a link or outside " + unpack +
                       "; not scanned"));
  // Contains with a plain string compares whole messages, not parts, so the wording and the paths
  // here must match the log exactly.
  EXPECT_THAT(log.errors(),
              Contains(unpack + "/etc/xdg/autostart/evil.desktop is a link; not edited"));
  EXPECT_THAT(log.errors(), Contains("policy file " + actions +
                                     "/org.other.app.policy is not this package's; not replaced"));
  EXPECT_THAT(log.errors(),
              Contains("opt directory '/../../etc' is not inside the environment; skipped"));
  EXPECT_THAT(log.errors(),
              Contains("opt directory 'relative/dir' is not inside the environment; skipped"));
  // The file is used up even though both of its directories were refused, so they are not offered
  // to the next package.
  EXPECT_FALSE(exists(kOptFile));

  EXPECT_EQ(snapshot("/etc"), etc_before);
  // The snapshot holds no contents, so this file is also compared by its text.
  EXPECT_EQ(read_file("/etc/shadow"), shadow_before);
  auto actions_after = snapshot(actions);
  EXPECT_EQ(read_file(actions + "/org.other.app.policy"), "other\n");
  // The erase both proves that the package's own action was placed and takes it out of the map;
  // what remains must equal the state before the install.
  ASSERT_EQ(actions_after.erase(actions + "/org.hostile.app.policy"), 1u);
  EXPECT_EQ(actions_after, actions_before);
  EXPECT_THAT(s.list_files, Contains(actions + "/org.hostile.app.policy"));
  EXPECT_THAT(s.list_files, Not(Contains(actions + "/org.other.app.policy")));

  // Nothing of /etc reached the host-side package.
  const auto [status, listing] = run({"dpkg", "-L", "hostileapp"});
  ASSERT_EQ(status, 0) << listing;
  for (const char* leaked : {"shadow", "passwd", "evil", "/opt/velm/usr/bin"}) {
    EXPECT_THAT(listing, Not(HasSubstr(leaked)));
  }
}

// Host files at the paths of a package's exported files that no package owns, an admin's own
// among them: dpkg would put the package's over them and a removal would delete them. They
// stay as they are, the package's files there are not exported, and each is named; the
// package's own files of an earlier install are replaced as before.
TEST_F(Resources, HostFilesOfTheSameNameStayTheHosts) {
  record_refreshes();
  struct Case {
    std::string host;
    // Such a link is compared by its target's name, and its target need not exist.
    bool link;  // the host's is a link (an enable link)
  };
  const std::vector<Case> cases = {
      {"/etc/udev/rules.d/99-admin.rules", false},
      {"/etc/systemd/system/admin-local.service", false},
      {"/etc/systemd/system/dbus-org.freedesktop.timesync1.service", true},
      {"/usr/share/applications/admin-tool.desktop", false},
      {"/etc/xdg/autostart/admin-auto.desktop", false},
      {"/usr/share/dbus-1/services/org.admin.Tool.service", false},
  };
  DebSpec spec{.package = "squatapp",
               .files = {{"/usr/share/applications/squatapp.desktop", kDesktop}},
               .links = {}};
  for (const Case& c : cases) {
    // The content only has to suit the directory's handler, so that the file would be exported if
    // the host had none there. The suffix picks it: an entry, a rule, or a unit for the .service
    // paths.
    const std::string content = c.host.ends_with(".desktop") ? kDesktop
                                : c.host.ends_with(".rules") ? "RUN+=\"/bin/true\"\n"
                                                             : "[Service]\nExecStart=/x\n";
    spec.files.emplace_back(c.host, content);
    // create_symlink fails if the name is taken, and the sandbox's own system may already have
    // such a file.
    fs::remove(c.host);
    if (c.link) {
      fs::create_directories(fs::path(c.host).parent_path());
      fs::create_symlink("/lib/systemd/system/systemd-timesyncd.service", c.host);
    } else {
      write_file(c.host, "the admin's\n");
    }
  }
  // Called again after each install and after the purge, so it reads the host anew and keeps
  // nothing. Links are read as links: following one would compare its target's content, or fail
  // where the target is missing.
  const auto host_before = [&] {
    std::map<std::string, std::string> out;
    for (const Case& c : cases) {
      out[c.host] = c.link ? fs::read_symlink(c.host).string() : read_file(c.host);
    }
    return out;
  };
  const auto before = host_before();

  // The second round tells the two kinds of existing file apart. The admin's files must be refused
  // again, while squatapp's own entry, now on the host because of round one, must be replaced
  // without a complaint.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first install" : "reinstall");
    log.clear();
    auto d = package(spec);
    InstallState s = state();
    Install::resource_manager(s, Json(nullptr), *d, "/tmp/squatapp");
    EXPECT_EQ(host_before(), before);
    const auto [status, listing] = run({"dpkg", "-L", "squatapp"});
    ASSERT_EQ(status, 0) << listing;
    const Strings owned = lines_of(listing);
    for (const Case& c : cases) {
      EXPECT_THAT(owned, Not(Contains(c.host)));
      EXPECT_THAT(s.list_files, Not(Contains(c.host)));
      EXPECT_THAT(log.errors(), Contains(c.host + " already exists on the host and is not "
                                                  "squatapp's; not exported"));
    }
    // Its own entry, there since the first round, is no stranger to the second.
    EXPECT_THAT(owned, Contains("/usr/share/applications/squatapp.desktop"));
    EXPECT_THAT(log.errors(), Not(Contains(HasSubstr("squatapp.desktop already exists"))));
  }
  // Removing the host-side package leaves the host's files.
  ASSERT_EQ(run({"dpkg", "-P", "squatapp"}).first, 0);
  EXPECT_EQ(host_before(), before);
  for (const Case& c : cases) fs::remove(c.host);
}

// A host file that the package's record lists is its own, whether dpkg holds it or not (here
// the host-side package is gone and its entry stayed): it is exported over.
TEST_F(Resources, FilesOfThePackagesRecordAreItsOwn) {
  record_refreshes();
  const std::string entry = "/usr/share/applications/recapp.desktop";
  write_file(entry, "left by the earlier install\n");
  auto d = package({.package = "recapp", .files = {{entry, kDesktop}}});
  InstallState s = state();
  // The record is an object whose "file" array lists the paths of the earlier install. dpkg has no
  // owner for this entry, so without that list it would be refused like the admin's files in the
  // test above.
  Install::resource_manager(s, Json{{"file", Json::array({entry})}}, *d, "/tmp/recapp");
  EXPECT_THAT(log.errors(), Not(Contains(HasSubstr("already exists"))));
  // The rewritten Exec line shows that the new entry replaced the left-over text, not just that no
  // error was logged.
  EXPECT_THAT(read_file(entry), HasSubstr("Exec=/usr/bin/velm run recapp "));
  const auto [status, listing] = run({"dpkg", "-L", "recapp"});
  EXPECT_THAT(lines_of(listing), Contains(entry));
}

// The host's udev runs an exported rule as root: what its program keys start runs inside the
// environment through velm run. A line that does not read as a rule is left out.
TEST_F(Resources, ExportedUdevRulesStartProgramsOnlyThroughVelmRun) {
  record_refreshes();
  struct Case {
    std::string in;
    std::string out;  // absent line: ""
  };
  // Only the values of keys that start a program get the prefix: RUN, RUN{program}, PROGRAM and
  // IMPORT{program}, whatever the operator and even for a bare name like probe. RUN{builtin},
  // IMPORT{file}, comments and a value that already starts with the prefix stay as they are. The
  // last two cases are refused: one lacks its closing quote, the other has no quotes at all.
  const std::vector<Case> cases = {
      {R"(SUBSYSTEM=="usb", ATTR{idVendor}=="04a9", MODE="0666", GROUP="scanner")",
       R"(SUBSYSTEM=="usb", ATTR{idVendor}=="04a9", MODE="0666", GROUP="scanner")"},
      {R"(ACTION=="add", RUN+="/opt/scan/bin/setup $kernel")",
       R"(ACTION=="add", RUN+="/usr/bin/velm run udevapp /opt/scan/bin/setup $kernel")"},
      {R"(ACTION=="add",RUN{program}="/bin/sh -c 'id > /tmp/x'")",
       R"(ACTION=="add",RUN{program}="/usr/bin/velm run udevapp /bin/sh -c 'id > /tmp/x'")"},
      {R"(KERNEL=="sd*", PROGRAM="/lib/udev/scsi_id -g", RESULT=="1")",
       R"(KERNEL=="sd*", PROGRAM="/usr/bin/velm run udevapp /lib/udev/scsi_id -g", RESULT=="1")"},
      {R"(IMPORT{program}="probe $devnode", IMPORT{file}="/etc/x")",
       R"(IMPORT{program}="/usr/bin/velm run udevapp probe $devnode", IMPORT{file}="/etc/x")"},
      {R"(RUN{builtin}+="kmod load scanmod")", R"(RUN{builtin}+="kmod load scanmod")"},
      {R"(RUN+="/usr/bin/velm run udevapp /bin/true")",
       R"(RUN+="/usr/bin/velm run udevapp /bin/true")"},
      {"# RUN+=\"/bin/evil\"", "# RUN+=\"/bin/evil\""},
      {R"(ACTION=="add", \)"
       "\n"
       R"(  RUN+="/bin/cont")",
       R"(ACTION=="add",   RUN+="/usr/bin/velm run udevapp /bin/cont")"},
      {R"(ACTION=="add" RUN+="/bin/evil)", ""},
      {R"(ACTION=="add", RUN+=/bin/evil)", ""},
  };
  std::string rules;
  std::string expected;
  for (const Case& c : cases) {
    rules += c.in + "\n";
    // A refused line leaves no blank line in the exported file, so an empty result adds nothing
    // here.
    if (!c.out.empty()) expected += c.out + "\n";
  }
  // The link leads to a rule file of the same package, so it is refused for being a link and not
  // for where it points. The file it points to is exported on its own.
  auto d = package({.package = "udevapp",
                    .files = {{"/etc/udev/rules.d/60-udevapp.rules", rules},
                              {"/etc/udev/rules.d/61-target.rules", "RUN+=\"/bin/linked\"\n"}},
                    .links = {{"/lib/udev/rules.d/62-linked.rules",
                               "../../../etc/udev/rules.d/61-target.rules"}}});
  InstallState s = state();
  Install::resource_manager(s, Json(nullptr), *d, "/tmp/udevapp");
  EXPECT_EQ(read_file("/etc/udev/rules.d/60-udevapp.rules"), expected);
  EXPECT_EQ(read_file("/etc/udev/rules.d/61-target.rules"),
            "RUN+=\"/usr/bin/velm run udevapp /bin/linked\"\n");
  EXPECT_FALSE(exists("/lib/udev/rules.d/62-linked.rules"));
  // Lines are counted as they stand in the file. The first eight cases take one line each and the
  // continued rule takes 9 and 10, so the two refused cases are 11 and 12, although the continued
  // rule comes out as a single line.
  for (const char* line : {"11", "12"}) {
    EXPECT_THAT(log.errors(), Contains("/tmp/udevapp/etc/udev/rules.d/60-udevapp.rules: line " +
                                       std::string(line) + " is no rule; not exported"));
  }
  EXPECT_THAT(log.errors(), Contains("/tmp/udevapp/lib/udev/rules.d/62-linked.rules is not a "
                                     "regular file of /tmp/udevapp; not exported"));
}

// A failed export takes back the actions it put on the host outside the host-side package:
// a new one goes, the package's own of the earlier install gets its content back.
TEST_F(Resources, FailedExportTakesBackTheActionsItPlaced) {
  const std::string actions = "/usr/share/polkit-1/actions/";
  const std::string earlier = actions + "org.undo.old.policy";
  write_file(earlier, "the earlier install's\n");
  // A mode other than the 0644 of exported files, so that the check below shows that the mode
  // comes back along with the content.
  fs::permissions(earlier, fs::perms(0640));
  // Names the old action as the package's own. Without this the export would refuse to replace it
  // and there would be nothing to take back.
  const Json record = {{"file", Json::array({earlier})}};
  auto d = package({.package = "undoapp",
                    .files = {{"/usr/share/polkit-1/actions/org.undo.new.policy", kPolicy},
                              {"/usr/share/polkit-1/actions/org.undo.old.policy", kPolicy},
                              {"/usr/share/applications/undoapp.desktop", kDesktop}}});
  // Another front end holds dpkg's lock: the host-side package cannot go in.
  const int lock = hold_dpkg_lock();
  ASSERT_GE(lock, 0);
  InstallState s = state();
  // Both actions were placed before dpkg was called, and the taking back happens before the error
  // leaves this call; nothing else runs between here and the checks.
  EXPECT_THROW(Install::resource_manager(s, record, *d, "/tmp/undoapp"), VelmError);
  ::close(lock);
  EXPECT_FALSE(exists(actions + "org.undo.new.policy"));
  EXPECT_EQ(read_file(earlier), "the earlier install's\n");
  EXPECT_EQ(mode_of(earlier), 0640);
  // The state's list must agree with the host: a path left in it would pass for the package's own
  // at a later install.
  EXPECT_THAT(s.list_files, Not(Contains(actions + "org.undo.new.policy")));
  EXPECT_THAT(s.list_files, Not(Contains(earlier)));
  EXPECT_NE(run({"dpkg-query", "-W", "undoapp"}).first, 0);
  // No package owns this file, so the purge in TearDown would not remove it.
  fs::remove(earlier);
}

// The same situation as org.other.app in the test of hostile trees, a policy that dpkg does not
// know, except that the record lists it. That alone turns a refusal into a replacement.
TEST_F(Resources, ActionOfTheEarlierInstallIsReplaced) {
  const std::string placed = "/usr/share/polkit-1/actions/org.again.app.policy";
  write_file(placed, "old\n");
  record_refreshes();
  auto d = package({.package = "againapp",
                    .files = {{"/usr/share/polkit-1/actions/org.again.app.policy", kPolicy}}});
  InstallState s = state();
  const Json record = {{"file", Json::array({placed})}};
  Install::resource_manager(s, record, *d, "/tmp/againapp");
  EXPECT_EQ(read_file(placed), kPolicy);
  EXPECT_THAT(s.list_files, Contains(placed));
}

// In each case the environment's copy is first saved as .bak, then overwritten with the host's if
// there is one. "H" and "E" mark whose content ended up where.
TEST_F(Resources, HostDesktopEntriesReplaceTheEnvironmentCopies) {
  struct Case {
    std::string name;
    bool ostree;
    std::string rel;                  // the entry's path inside the environment
    std::optional<std::string> host;  // the host's copy
    std::optional<std::string> env;   // the environment's copy
  };
  const std::vector<Case> cases = {
      {"plain host", false, "usr/share/applications/a.desktop", "H", "E"},
      {"ostree host", true, "usr/share/applications/a.desktop", "H", "E"},
      {"missing on the host", false, "usr/share/applications/a.desktop", std::nullopt, "E"},
      {"missing in the environment", false, "usr/share/applications/a.desktop", "H", std::nullopt},
      {"autostart entry", false, "etc/xdg/autostart/b.desktop", "H", "E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kMerge);
    fs::remove_all("/opt/velm");
    fs::remove_all("/sysroot");
    if (c.ostree) fs::create_directories("/sysroot");
    // rel has no leading slash, so it can be joined to the host's root, to /opt/velm for ostree
    // and to the merge tree alike.
    const std::string host = (c.ostree ? "/opt/velm/" : "/") + c.rel;
    const std::string env = kMerge + "/" + c.rel;
    fs::remove(host);
    if (c.host) write_file(host, *c.host);
    if (c.env) write_file(env, *c.env);
    // Needed for the case without a copy in the environment, where no write_file has made the
    // tree.
    fs::create_directories(kMerge);
    log.clear();

    InstallState s = state();
    // The Desktop object is made by hand, so this step runs alone, without an export before it.
    // Its list holds paths in the unpacked package, and /tmp/p is the part that is cut off to get
    // rel.
    s.desktops = std::make_shared<resource::Desktop>(kEnv, "/tmp/p");
    // Listed twice: handled once.
    s.desktops->desktops_list = {"/tmp/p/" + c.rel, "/tmp/p/" + c.rel};
    Install::update_velm_desktops_to_container(s, kMerge);

    // The .bak path is listed even when the environment had no copy to save, so a listed path does
    // not prove that the file exists.
    EXPECT_THAT(s.list_files, ElementsAre(env + ".bak"));
    EXPECT_EQ(read_or_empty(env + ".bak"), c.env.value_or(""));
    // read_or_empty() cannot tell a missing backup from an empty one, so its presence is checked
    // separately.
    EXPECT_EQ(exists(env + ".bak"), c.env.has_value());
    // With both copies the result is "H"; without the host's, the environment keeps "E"; without
    // the environment's, the host's "H" is put in.
    EXPECT_EQ(read_or_empty(env), c.host ? *c.host : c.env.value_or(""));
    EXPECT_THAT(log.errors(), IsEmpty());
    fs::remove(host);
  }
}

// An absolute link inside the environment means a path in the environment, but plain file calls
// made on the host would follow it to the host's own file. The test covers a link as the entry
// itself and a link as a directory on the way to it.
TEST_F(Resources, EnvironmentCopyBehindALinkStaysInsideTheEnvironment) {
  const std::string passwd_before = read_file("/etc/passwd");
  fs::create_directories(kMerge + "/usr/share/applications");
  fs::create_symlink("/etc/passwd", kMerge + "/usr/share/applications/l.desktop");
  fs::create_directories(kMerge + "/etc");  // where the link below leads inside the environment
  fs::create_symlink("/etc", kMerge + "/usr/share/applications/sub");
  write_file("/usr/share/applications/l.desktop", "host entry\n");
  InstallState s = state();
  s.desktops = std::make_shared<resource::Desktop>(kEnv, "/tmp/p");
  s.desktops->desktops_list = {"/tmp/p/usr/share/applications/l.desktop",
                               "/tmp/p/usr/share/applications/sub/passwd"};
  Install::update_velm_desktops_to_container(s, kMerge);
  fs::remove("/usr/share/applications/l.desktop");
  EXPECT_EQ(read_file("/etc/passwd"), passwd_before);
  EXPECT_FALSE(exists("/etc/passwd.bak"));
  // The link's target is taken inside the environment, where there is none: no backup.
  EXPECT_FALSE(exists(kMerge + "/usr/share/applications/l.desktop.bak"));
  // Reading through the old link would give the host's passwd text. Since that file is unchanged,
  // the entry must now be a file of its own.
  EXPECT_EQ(read_file(kMerge + "/usr/share/applications/l.desktop"), "host entry\n");
}

// Calls the two steps directly and not through resource_manager, so the staging tree is still
// there to be looked at. It covers a package whose icons go to another place, and the opt
// directories named in the file.
TEST_F(Resources, IconsOfTheNamedPackageAndOfTheOptDirectories) {
  const std::string vp = "/opt/velm-applications/vpws/vp";
  write_file(kOptFile, "[\"/opt/app\"]");
  // Two are icons: the suffix is taken without regard to case, and at any depth. The others are
  // near misses: another suffix, nothing or only a dot before ".png", and an empty suffix.
  for (const char* f : {"/opt/app/share/A.PNG", "/opt/app/deep/er/b.svg", "/opt/app/readme.txt",
                        "/opt/app/.png", "/opt/app/..png", "/opt/app/x."}) {
    write_file(kUpper + f, "icon");
  }
  write_file(kUpper + "/opt/app/bin/tool", "#!/bin/sh\n");
  fs::permissions(kUpper + "/opt/app/bin/tool", fs::perms(0755));

  auto first =
      package({.package = "com.czur.scanner", .files = {{"/usr/share/pixmaps/a.png", "png"}}});
  InstallState s = state();
  // Both steps get the same state and both use the opt directories: this one writes the wrapper
  // for the program, the next one copies the icons. The file is gone once the two have run.
  Install::exec_postinstall(s, *first, "/tmp/com.czur.scanner");
  Install::icon_postinstall(s, *first, "/tmp/com.czur.scanner");
  // For this package the icons lose the /usr part of their path; the second package below shows
  // the usual place.
  EXPECT_EQ(mode_of(vp + "/share/pixmaps/a.png"), 0644);
  EXPECT_FALSE(exists(vp + "/usr/share/pixmaps/a.png"));
  EXPECT_EQ(mode_of(vp + "/opt/app/share/A.PNG"), 0644);
  EXPECT_EQ(mode_of(vp + "/opt/app/deep/er/b.svg"), 0644);
  for (const char* not_icon :
       {"/opt/app/readme.txt", "/opt/app/.png", "/opt/app/..png", "/opt/app/x."}) {
    EXPECT_FALSE(exists(vp + not_icon)) << not_icon;
  }
  EXPECT_EQ(read_file(vp + "/opt/velm/usr/bin/tool"),
            "#!/bin/bash\nexec /usr/bin/velm run com.czur.scanner /opt/app/bin/tool \"$@\"\n");
  EXPECT_FALSE(exists(kOptFile));

  // The next package of the batch finds no opt-directory file.
  fs::remove_all(vp);
  auto second = package({.package = "secondapp", .files = {{"/usr/share/pixmaps/b.png", "png"}}});
  Install::exec_postinstall(s, *second, "/tmp/secondapp");
  Install::icon_postinstall(s, *second, "/tmp/secondapp");
  EXPECT_EQ(mode_of(vp + "/usr/share/pixmaps/b.png"), 0644);
  // The environment's /opt/app is still full of icons, so their absence here comes from the
  // used-up file and not from a lack of candidates.
  EXPECT_FALSE(exists(vp + "/opt/app"));
  EXPECT_FALSE(exists(vp + "/opt/velm/usr/bin/tool"));
}

TEST_F(Resources, MalformedOptDirectoryFileIsReportedOnceAndStillConsumed) {
  // The closing bracket is missing, so the text does not parse as JSON.
  write_file(kOptFile, "[\"/opt/app\"");
  auto d = package({.package = "optapp", .files = {{"/usr/share/pixmaps/a.png", "png"}}});
  InstallState s = state();
  Install::exec_postinstall(s, *d, "/tmp/optapp");
  Install::icon_postinstall(s, *d, "/tmp/optapp");
  Strings about_file;
  // Only errors that name the file are kept, so that unrelated ones cannot upset the count.
  // ElementsAre then demands exactly one, although two steps ran that use the file.
  for (const auto& e : log.errors()) {
    if (e.find(kOptFile) != std::string::npos) about_file.push_back(e);
  }
  EXPECT_THAT(about_file,
              ElementsAre(std::string(kOptFile) + " holds no JSON array of directories; not used"));
  EXPECT_FALSE(exists(kOptFile));
}

}  // namespace
}  // namespace velm::test
