// The path table and velm.json's rules, read from the real /etc/velm/velm.json in the sandbox.
#include "common/utils/path_manager.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/utils/host_message.h"
#include "support/support.h"

namespace velm {
namespace {

// One content of velm.json with the outcome for both of its readers. An absent content means that
// the file does not exist, and an absent expectation means that the reader has to throw. The name
// becomes part of the test name, so it is limited to letters, digits and underscores.
struct VelmJsonCase {
  const char* name;
  std::optional<std::string> content;    // absent: no file
  std::optional<std::string> save_path;  // absent: a type error
  std::optional<std::string> container;  // absent: a type error
};

class VelmJson : public ::testing::TestWithParam<VelmJsonCase> {
 protected:
  void SetUp() override {
    // A fatal check, not a skip: the next lines delete and rewrite the real configuration file,
    // and a failure here leaves SetUp before they run and keeps the test body from running.
    ASSERT_TRUE(test::in_sandbox());
    // Cleared for each case, so that "missing" does not find the file of an earlier one.
    std::filesystem::remove(PathManager::VELM_JSON);
    if (GetParam().content) test::write_file(PathManager::VELM_JSON, *GetParam().content);
  }
};

// Sends one file through two independent readers, PathManager for the save path and HostMessage
// for the container type, so that their rules for defaults and errors cannot drift apart.
TEST_P(VelmJson, SavePathAndContainer) {
  const auto& c = GetParam();
  if (c.save_path) {
    // The name is appended to the configured value without a separator: "/data/" gives
    // /data/velm-e7, while "/data" gives /datavelm-e7. The default result is /var/velm-e7.
    EXPECT_EQ(PathManager::get_save_path("velm-e7"), *c.save_path);
  } else {
    // A value of the wrong type is an error of its own, unlike a file that cannot be parsed, which
    // falls back to the default.
    EXPECT_THROW(PathManager::get_save_path("velm-e7"), JsonTypeError);
  }
  // The container type reads the same file by the same rule, defaulting to "bwrap".
  if (c.container) {
    EXPECT_EQ(HostMessage::container_type(), *c.container);
  } else {
    EXPECT_THROW(HostMessage::container_type(), JsonTypeError);
  }
}

// Puts one raw JSON value under both keys, so a single row covers both readers. The text is
// inserted as it stands, so a JSON string has to bring its own quotes: both("\"\"") yields
// {"save-path": "", "container": ""}.
std::string both(const std::string& json_value) {
  return "{\"save-path\": " + json_value + ", \"container\": " + json_value + "}";
}

// Three outcomes are covered. A missing or unparsable file, a missing key and an empty value
// (null, "", false, 0, []) give the defaults. A non-empty string is used as it is. Any other value
// in the table is a type error, so 0 gives the default while 5 throws, and false gives the default
// while true throws. The "invalid" text lacks its closing brace.
INSTANTIATE_TEST_SUITE_P(
    Cases, VelmJson,
    ::testing::Values(
        VelmJsonCase{"missing", std::nullopt, "/var/velm-e7", "bwrap"},
        VelmJsonCase{"invalid", "{\"save-path\": \"/data/\"", "/var/velm-e7", "bwrap"},
        VelmJsonCase{"null", both("null"), "/var/velm-e7", "bwrap"},
        VelmJsonCase{"empty_text", both("\"\""), "/var/velm-e7", "bwrap"},
        VelmJsonCase{"false", both("false"), "/var/velm-e7", "bwrap"},
        VelmJsonCase{"zero", both("0"), "/var/velm-e7", "bwrap"},
        VelmJsonCase{"empty_list", both("[]"), "/var/velm-e7", "bwrap"},
        VelmJsonCase{"with_slash", R"({"save-path": "/data/", "container": "crun"})",
                     "/data/velm-e7", "crun"},
        VelmJsonCase{"without_slash", R"({"container": "chroot", "save-path": "/data"})",
                     "/datavelm-e7", "chroot"},
        VelmJsonCase{"number", both("5"), std::nullopt, std::nullopt},
        VelmJsonCase{"true", both("true"), std::nullopt, std::nullopt},
        VelmJsonCase{"other_keys_only", R"({"x": "/data/"})", "/var/velm-e7", "bwrap"}),
    [](const auto& row) { return std::string(row.param.name); });

// Every fixed path as the system's files and peers know it; readers append to some of them by
// plain concatenation, so a trailing "/" is part of the value.
TEST(PathTable, EveryConstant) {
  // Pairs the constant with the literal it has to equal; name serves just to identify the row in a
  // failure message.
  struct Row {
    const char* name;
    const char* value;
    const char* expected;
  };
  // The expected paths are written out in full and not built from one another, so a changed prefix
  // shows up in every row that it affects.
  const Row rows[] = {
      {"INSTALL_JSON", PathManager::INSTALL_JSON, "/opt/velm-applications/config/install.json"},
      {"RELEASE_JSON", PathManager::RELEASE_JSON, "/opt/velm-applications/config/release.json"},
      {"WHITELIST_FILE", PathManager::WHITELIST_FILE, "/etc/velm/whitelist/white"},
      {"WHITELIST_RUN_FILE", PathManager::WHITELIST_RUN_FILE, "/etc/velm/whitelist/run"},
      {"WHITELIST_DESKTOP_FILE", PathManager::WHITELIST_DESKTOP_FILE,
       "/etc/velm/whitelist/desktops"},
      {"VELM_JSON", PathManager::VELM_JSON, "/etc/velm/velm.json"},
      {"PACKAGE_SAVE_PATH", PathManager::PACKAGE_SAVE_PATH, "/opt/velm-applications/"},
      {"VP_DEBIAN_PATH", PathManager::VP_DEBIAN_PATH, "/opt/velm-applications/vpws/vp/DEBIAN"},
      {"CONTAINER_PATH", PathManager::CONTAINER_PATH, "/usr/share/velm/container-scripts"},
      {"PLUGIN_PATH", PathManager::PLUGIN_PATH, "/usr/share/velm/plugins"},
      {"LIB_MODULES", PathManager::LIB_MODULES, "/lib/modules"},
      {"OPT_SYSTEM_LIB_MODULES", PathManager::OPT_SYSTEM_LIB_MODULES, "/opt/system/lib/modules"},
      {"VAR_LIB_DKMS", PathManager::VAR_LIB_DKMS, "/var/lib/dkms"},
      {"ETC_DKMS_CONFIG", PathManager::ETC_DKMS_CONFIG, "/etc/dkms/dkms-velm.json"},
      {"UPGRADE_CONFIG_PATH", PathManager::UPGRADE_CONFIG_PATH,
       "/var/cache/orvet-revision-manager/package-desktop.info"},
      {"UPGRADE_COMPAT_DESKTOP_PATH", PathManager::UPGRADE_COMPAT_DESKTOP_PATH,
       "/var/cache/orvet-revision-manager/compat-desktops"},
      {"DPKG_INFO", PathManager::DPKG_INFO, "/var/lib/dpkg/info/"},
      {"MIMETYPES_PATH", PathManager::MIMETYPES_PATH,
       "/usr/share/icons/hicolor/scalable/mimetypes"},
      {"SCALABLE_APPS_PATH", PathManager::SCALABLE_APPS_PATH,
       "/usr/share/icons/hicolor/scalable/apps"},
      {"ICON_HICOLOR_PATH", PathManager::ICON_HICOLOR_PATH, "/usr/share/icons/hicolor"},
      {"APPLICATIONS_PATH", PathManager::APPLICATIONS_PATH, "/usr/share/applications"},
      {"PIXMAPS_PATH", PathManager::PIXMAPS_PATH, "/usr/share/pixmaps"},
      {"EXEC_USR_BIN_PATH", PathManager::EXEC_USR_BIN_PATH, "/usr/bin"},
      {"EXEC_BIN_PATH", PathManager::EXEC_BIN_PATH, "/bin"},
      {"EXEC_USR_SBIN_PATH", PathManager::EXEC_USR_SBIN_PATH, "/usr/sbin"},
      {"EXEC_SBIN_PATH", PathManager::EXEC_SBIN_PATH, "/sbin"},
      {"EXEC_USR_GAMES_PATH", PathManager::EXEC_USR_GAMES_PATH, "/usr/games"},
      {"AUTOSTART_PATH", PathManager::AUTOSTART_PATH, "/etc/xdg/autostart"},
      {"ETC_UDEV_PATH", PathManager::ETC_UDEV_PATH, "/etc/udev/rules.d"},
      {"USR_UDEV_PATH", PathManager::USR_UDEV_PATH, "/usr/lib/udev/rules.d"},
      {"LIB_UDEV_PATH", PathManager::LIB_UDEV_PATH, "/lib/udev/rules.d"},
      {"BASE_VELM_PATH", PathManager::BASE_VELM_PATH, "/opt/velm"},
      {"POLKIT_ACTIONS_PATH", PathManager::POLKIT_ACTIONS_PATH, "/usr/share/polkit-1/actions"},
      {"ETC_SYSTEM_PATH", PathManager::ETC_SYSTEM_PATH, "/etc/systemd/system"},
      {"ETC_USER_SYSTEM_PATH", PathManager::ETC_USER_SYSTEM_PATH, "/etc/systemd/user"},
      {"USR_SYSTEM_PATH", PathManager::USR_SYSTEM_PATH, "/usr/lib/systemd/system"},
      {"USR_USER_SYSTEM_PATH", PathManager::USR_USER_SYSTEM_PATH, "/usr/lib/systemd/user"},
      {"LIB_SYSTEM_PATH", PathManager::LIB_SYSTEM_PATH, "/lib/systemd/system"},
      {"LIB_USER_SYSTEM_PATH", PathManager::LIB_USER_SYSTEM_PATH, "/lib/systemd/user"},
      {"ETC_SYSTEM_DBUS_CONF_PATH", PathManager::ETC_SYSTEM_DBUS_CONF_PATH, "/etc/dbus-1/system.d"},
      {"USR_SYSTEM_DBUS_CONF_PATH", PathManager::USR_SYSTEM_DBUS_CONF_PATH,
       "/usr/share/dbus-1/system.d"},
      {"USR_SESSION_DBUS_PATH", PathManager::USR_SESSION_DBUS_PATH, "/usr/share/dbus-1/services"},
      {"USR_SYSTEM_DBUS_PATH", PathManager::USR_SYSTEM_DBUS_PATH,
       "/usr/share/dbus-1/system-services"},
      {"ETC_INITD_PATH", PathManager::ETC_INITD_PATH, "/etc/init.d"},
      {"MIME_PATH", PathManager::MIME_PATH, "/usr/share/mime/packages"},
      {"VELM_SYSTEM_SHELL", PathManager::VELM_SYSTEM_SHELL, "/etc/velm/systemctl_commands.sh"},
      {"VELM_CONTAINER_OPT_PATH", PathManager::VELM_CONTAINER_OPT_PATH,
       "/etc/velm/container-opt-path"},
      {"HOST_BROWSER_LIST", PathManager::HOST_BROWSER_LIST, "/etc/velm/host-browser-list"},
      {"VELM_DRIVER_CONFIG", PathManager::VELM_DRIVER_CONFIG, "/etc/velm/driver-tagged"},
      {"AGENT_INSALL_ERROR", PathManager::AGENT_INSALL_ERROR, "/etc/velm/error-message"},
      {"LUMEO_EXEC_BIN_PATH", PathManager::LUMEO_EXEC_BIN_PATH, "/opt/lumeo/bin"},
      {"LUMEO_DESKTOP_TMPPATH", PathManager::LUMEO_DESKTOP_TMPPATH, "/tmp/lumeo_desktops/"},
      {"HOST_LOWER_PATH", PathManager::HOST_LOWER_PATH, "/opt/velm-applications/host"},
  };
  // Catches a row that was dropped by accident. Whoever adds or removes a row has to change this
  // number with it.
  EXPECT_EQ(std::size(rows), 53u);
  // Compares the characters, not the pointers, and goes on after a mismatch, so one run lists all
  // the wrong paths.
  for (const auto& row : rows) EXPECT_STREQ(row.value, row.expected) << row.name;
}

TEST(PathTable, TrailingSeparatorsStandAsListedThroughAnyObject) {
  // An empty subclass, for the readers that reach the constants by inheritance. PathManager
  // therefore has to stay usable as a base class and default-constructible, also for the const
  // object below.
  struct Derived : PathManager {};
  const Derived derived;
  const PathManager bare;
  // The same constants are read through a derived object, a base object and the derived class
  // name. They have to be static members for the last form to compile.
  EXPECT_STREQ(derived.PACKAGE_SAVE_PATH, "/opt/velm-applications/");
  EXPECT_STREQ(bare.DPKG_INFO, "/var/lib/dpkg/info/");
  EXPECT_STREQ(Derived::LUMEO_DESKTOP_TMPPATH, "/tmp/lumeo_desktops/");
  EXPECT_STREQ(Derived::HOST_LOWER_PATH, "/opt/velm-applications/host");
  // The value starts with "/", so it can be appended to another root that has no trailing
  // separator, here /old/root.
  EXPECT_EQ(std::string("/old/root") + PathManager::UPGRADE_CONFIG_PATH,
            "/old/root/var/cache/orvet-revision-manager/package-desktop.info");
}

TEST(PathTable, ExecPathIsPlainConcatenation) {
  // The result is "/tmp/" followed by both arguments. Nothing is put between them, so the leading
  // "/" of the second one is what separates foo from usr.
  EXPECT_EQ(PathManager::get_exec_path("foo", "/usr/bin/foo"), "/tmp/foo/usr/bin/foo");
}

}  // namespace
}  // namespace velm
