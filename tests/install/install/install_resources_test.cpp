// The export of a package's resources in the sandbox: a rich fixture .deb and what its install
// left in the environment, through the handlers, the host-side package installed for real with
// dpkg and the host's desktop and mime databases; an empty package's log; a handler that raises;
// hostile trees; the host desktop entries put into the environment; the icon opt directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

const std::string kEnv = "e7u1";
const std::string kEnvTree = "/opt/velm-applications/e7u1";
const std::string kUpper = kEnvTree + "/upper";
const std::string kMerge = kEnvTree + "/merge";
const char* kUdevCalls = "/run/velm-udevadm.calls";
const char* kRefreshCalls = "/run/velm-refresh.calls";
const char* kOptFile = "/etc/velm/container-opt-path";

int mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool exists(const std::string& path) { return mode_of(path) >= 0; }

std::string read_or_empty(const std::string& path) {
  return exists(path) ? read_file(path) : std::string();
}

Strings lines_of(const std::string& text) {
  Strings out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

const std::string kDesktop =
    "[Desktop Entry]\nType=Application\nName=Rich\nExec=/opt/richapp/bin/richapp %U\n"
    "TryExec=/opt/richapp/bin/richapp\nIcon=richapp\nMimeType=application/x-richapp;\n";
const std::string kMimeXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <mime-type type=\"application/x-richapp\">\n"
    "    <comment>Rich document</comment>\n"
    "    <glob pattern=\"*.rich\"/>\n"
    "  </mime-type>\n"
    "</mime-info>\n";
const std::string kPolicy =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
    "<policyconfig>\n  <action id=\"org.richapp.run\">\n    <description>Run</description>\n"
    "    <message>Run</message>\n    <defaults><allow_active>yes</allow_active></defaults>\n"
    "  </action>\n</policyconfig>\n";

class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "writes the host's fixed paths: sandbox only";
    fs::create_directories(kUpper);
    fs::create_directories(kMerge);
    fs::remove(kUdevCalls);
    fs::remove(kRefreshCalls);
  }
  void TearDown() override {
    if (!in_sandbox()) return;
    for (const auto& name : installed) sh("dpkg -P " + name + " >/dev/null 2>&1");
    for (const char* p : {"/opt/velm-applications", "/sysroot", "/opt/velm", "/opt/system",
                          "/usr/local/sbin/update-desktop-database",
                          "/usr/local/sbin/update-mime-database", kOptFile}) {
      fs::remove_all(p);
    }
  }

  // The package built and extracted as the job does, in /tmp/<name>.
  std::unique_ptr<Package> package(const DebSpec& spec) {
    auto d = std::make_unique<Package>(build_deb(spec, work / "debs").string(), log);
    installed.push_back(spec.package);
    return d;
  }

  InstallState state() {
    InstallState s;
    s.log = &log;
    s.base_env = kEnv;
    return s;
  }

  // The refresh commands record their calls instead of running.
  static void record_refreshes() {
    for (const char* tool : {"update-desktop-database", "update-mime-database"}) {
      write_file(std::string("/usr/local/sbin/") + tool,
                 std::string("#!/bin/sh\necho \"") + tool + " $*\" >> " + kRefreshCalls + "\n");
      fs::permissions(std::string("/usr/local/sbin/") + tool, fs::perms(0755));
    }
  }

  // The not-found lines of the handlers for a package without any of their directories.
  static Strings missing_lines(const std::string& unpack) {
    Strings out;
    for (const char* dir : {"/usr/share/icons/hicolor/scalable/mimetypes",
                            "/usr/share/pixmaps",
                            "/usr/share/mime/packages",
                            "/etc/systemd/system",
                            "/etc/systemd/user",
                            "/usr/lib/systemd/system",
                            "/usr/lib/systemd/user",
                            "/lib/systemd/system",
                            "/lib/systemd/user",
                            "/etc/init.d",
                            "/etc/udev/rules.d",
                            "/usr/lib/udev/rules.d",
                            "/lib/udev/rules.d",
                            "/usr/share/applications",
                            "/etc/xdg/autostart",
                            "/etc/dbus-1/system.d",
                            "/usr/share/dbus-1/system.d",
                            "/usr/share/dbus-1/services",
                            "/usr/share/dbus-1/system-services",
                            "/usr/share/polkit-1/actions"}) {
      out.push_back(text::os_error(ENOENT, unpack + dir));
    }
    return out;
  }

  MemoryLog log;
  TempDir work{"velm-resources"};
  Strings installed;
};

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
  write_file(kUpper + "/etc/udev/rules.d/72-generated.rules", "SUBSYSTEM==\"usb\"\n");
  write_file(kUpper + "/usr/bin/richapp-cli", "#!/bin/sh\n");
  fs::permissions(kUpper + "/usr/bin/richapp-cli", fs::perms(0755));
  write_file(kMerge + "/usr/share/applications/richapp.desktop", "[Desktop Entry]\nenv\n");

  InstallState s = state();
  Install::resource_manager(s, Json(nullptr), *d, "/tmp/richapp");

  struct Row {
    std::string host;
    int mode;
  };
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
  const auto [status, listing] = run({"dpkg", "-L", "richapp"});
  ASSERT_EQ(status, 0) << listing;
  const Strings owned = lines_of(listing);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_THAT(owned, Contains(row.host));
    EXPECT_EQ(mode_of(row.host), row.mode);
  }
  for (const char* absent :
       {"/usr/share/applications/sub/inner.desktop", "/usr/share/polkit-1/actions/org.richapp.xml",
        "/opt/richapp/bin/richapp"}) {
    EXPECT_THAT(owned, Not(Contains(absent)));
    EXPECT_FALSE(exists(absent)) << absent;
  }
  // Only "apps" is taken below the theme.
  EXPECT_THAT(owned, Not(Contains("/usr/share/icons/hicolor/index.theme")));
  EXPECT_THAT(read_file("/usr/share/applications/richapp.desktop"),
              HasSubstr("\nExec=/usr/bin/velm run richapp /opt/richapp/bin/richapp %U\n"));
  EXPECT_THAT(read_file("/usr/share/applications/richapp.desktop"), Not(HasSubstr("TryExec")));
  EXPECT_THAT(
      read_file("/lib/systemd/system/richapp.service"),
      HasSubstr("\nExecStart=-/usr/bin/velm run richapp /opt/richapp/bin/richappd --serve"));
  EXPECT_THAT(read_file("/usr/share/dbus-1/services/org.richapp.Service.service"),
              HasSubstr("\nExec=/usr/bin/velm run richapp /opt/richapp/bin/richapp --dbus\n"));
  EXPECT_EQ(read_file("/opt/velm/usr/bin/richapp-cli"),
            "#!/bin/bash\nexec /usr/bin/velm run richapp /usr/bin/richapp-cli \"$@\"\n");

  // The action goes to the host's directory itself, outside the package, and is recorded.
  EXPECT_EQ(read_file("/usr/share/polkit-1/actions/org.richapp.policy"), kPolicy);
  EXPECT_THAT(owned, Not(Contains("/usr/share/polkit-1/actions/org.richapp.policy")));
  EXPECT_THAT(s.list_files, Contains("/usr/share/polkit-1/actions/org.richapp.policy"));
  EXPECT_THAT(s.list_files, Contains("/usr/share/applications/richapp.desktop"));
  EXPECT_THAT(s.list_files, Contains(kMerge + "/usr/share/applications/richapp.desktop.bak"));
  EXPECT_EQ(read_file(kMerge + "/usr/share/applications/richapp.desktop.bak"),
            "[Desktop Entry]\nenv\n");

  for (const char* entry :
       {"/usr/share/applications/richapp.desktop", "/etc/xdg/autostart/richapp-tray.desktop"}) {
    const auto [valid, why] = run({"desktop-file-validate", entry});
    EXPECT_EQ(valid, 0) << entry << ": " << why;
  }
  EXPECT_THAT(
      read_file("/usr/share/applications/mimeinfo.cache"),
      HasSubstr("application/x-richapp=.hidden.desktop;richapp-extra.desktop;richapp.desktop;\n"));
  EXPECT_THAT(read_file("/usr/share/mime/application/x-richapp.xml"), HasSubstr("*.rich"));
  EXPECT_EQ(read_file(kUdevCalls), "control --reload\ntrigger -s usb --action=add\n");

  // The lists the handlers logged, and the tree gone with the install.
  const Strings messages = log.messages();
  EXPECT_THAT(messages, Contains(HasSubstr("udev rules_list: ['/tmp/richapp/etc/udev/rules.d/")));
  EXPECT_THAT(messages, Contains(HasSubstr("postinst 处理desktop文件列表['/tmp/richapp/")));
  EXPECT_FALSE(exists("/opt/velm-applications/vpws/vp"));
}

TEST_F(Resources, EmptyPackageLogsEveryMissingDirectoryAndStillRefreshes) {
  for (const bool ostree : {false, true}) {
    SCOPED_TRACE(ostree ? "ostree" : "plain");
    if (ostree) fs::create_directories("/sysroot");
    fs::remove(kRefreshCalls);
    fs::remove(kUdevCalls);
    log.clear();
    record_refreshes();
    const std::string name = ostree ? "emptyapp-ostree" : "emptyapp";
    auto d = package({.package = name, .files = {{"/usr/share/doc/" + name + "/README", "x"}}});
    InstallState s = state();
    Install::resource_manager(s, Json(nullptr), *d, "/tmp/" + name);
    EXPECT_THAT(log.errors(), ElementsAreArray(missing_lines("/tmp/" + name)));
    const std::string prefix = ostree ? "/opt/velm" : "";
    EXPECT_EQ(read_or_empty(kRefreshCalls),
              "update-desktop-database " + prefix + "/usr/share/applications\n" +
                  "update-mime-database " + prefix + "/usr/share/mime\n");
    EXPECT_EQ(read_or_empty(kUdevCalls), "control --reload\ntrigger -s usb --action=add\n");
    EXPECT_THAT(log.messages(), Contains("udev rules_list: []"));
    EXPECT_THAT(log.messages(), Contains("postinst 处理desktop文件列表[]"));
    // Plain hosts get the host-side package; ostree hosts get its files placed, no package.
    const auto [queried, status] = run({"dpkg-query", "-W", "-f=${Status}", name});
    EXPECT_EQ(queried == 0 ? status : "", ostree ? "" : "install ok installed");
  }
}

TEST_F(Resources, RaisingHandlerStopsEverythingAfterIt) {
  record_refreshes();
  // The init-script directory is a file: listing it fails after the six unit directories.
  auto d = package({.package = "brokenapp",
                    .files = {{"/etc/init.d", "not a directory"},
                              {"/usr/share/applications/brokenapp.desktop", kDesktop}}});
  InstallState s = state();
  EXPECT_THROW(Install::resource_manager(s, Json(nullptr), *d, "/tmp/brokenapp"),
               std::system_error);
  const Strings messages = log.messages();
  EXPECT_THAT(messages, Not(Contains(HasSubstr("udev rules_list"))));
  EXPECT_THAT(messages, Not(Contains(HasSubstr("postinst 处理desktop文件列表"))));
  EXPECT_FALSE(s.desktops);
  EXPECT_THAT(s.list_files, IsEmpty());
  EXPECT_NE(run({"dpkg-query", "-W", "brokenapp"}).first, 0);
  EXPECT_FALSE(exists(kRefreshCalls));
  EXPECT_FALSE(exists(kUdevCalls));
}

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

}  // namespace
}  // namespace velm::test
