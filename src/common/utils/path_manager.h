// PathManager: the fixed path table of the system and the main configuration /etc/velm/velm.json.
#pragma once

#include <string>
#include <string_view>

#include "common/utils/config_manager.h"

namespace velm {

// The path constants are static constexpr, so reading one needs no object. Two slash conventions
// coexist: a value that ends in "/" takes a bare name after it, while any other needs the caller
// to supply the separator.
class PathManager : public ConfigManager {
 public:
  // Trailing "/" is part of a value: readers append to these by plain concatenation.
  static constexpr const char* INSTALL_JSON = "/opt/velm-applications/config/install.json";
  static constexpr const char* RELEASE_JSON = "/opt/velm-applications/config/release.json";
  static constexpr const char* WHITELIST_FILE = "/etc/velm/whitelist/white";
  static constexpr const char* WHITELIST_RUN_FILE = "/etc/velm/whitelist/run";
  static constexpr const char* WHITELIST_DESKTOP_FILE = "/etc/velm/whitelist/desktops";
  static constexpr const char* VELM_JSON = "/etc/velm/velm.json";
  // host_purge.cpp spells this root again as kEnvRoot and finds the upper layer of an environment
  // "a" at "/opt/velm-applications/a/upper/", so a change here must be made there too.
  static constexpr const char* PACKAGE_SAVE_PATH = "/opt/velm-applications/";
  // No slash may follow the last component, since vp_tree() finds the tree by cutting at the last
  // one.
  static constexpr const char* VP_DEBIAN_PATH = "/opt/velm-applications/vpws/vp/DEBIAN";
  static constexpr const char* CONTAINER_PATH = "/usr/share/velm/container-scripts";
  // Has no slash at the end because BIOMETRIC_PROXY_PLUGIN begins with one.
  static constexpr const char* PLUGIN_PATH = "/usr/share/velm/plugins";
  // Below PLUGIN_PATH: the program that loongarch64 roots and drivers get in place of a driver.
  static constexpr const char* BIOMETRIC_PROXY_PLUGIN = "/biometric-proxy/biometric-proxy-server";
  static constexpr const char* LIB_MODULES = "/lib/modules";
  static constexpr const char* OPT_SYSTEM_LIB_MODULES = "/opt/system/lib/modules";
  static constexpr const char* VAR_LIB_DKMS = "/var/lib/dkms";
  static constexpr const char* ETC_DKMS_CONFIG = "/etc/dkms/dkms-velm.json";
  static constexpr const char* UPGRADE_CONFIG_PATH =
      "/var/cache/orvet-revision-manager/package-desktop.info";
  static constexpr const char* UPGRADE_COMPAT_DESKTOP_PATH =
      "/var/cache/orvet-revision-manager/compat-desktops";
  // With the slash included, dpkg's list for a package "foo" is this value + "foo.list".
  static constexpr const char* DPKG_INFO = "/var/lib/dpkg/info/";
  static constexpr const char* MIMETYPES_PATH = "/usr/share/icons/hicolor/scalable/mimetypes";
  static constexpr const char* SCALABLE_APPS_PATH = "/usr/share/icons/hicolor/scalable/apps";
  static constexpr const char* ICON_HICOLOR_PATH = "/usr/share/icons/hicolor";
  static constexpr const char* APPLICATIONS_PATH = "/usr/share/applications";
  static constexpr const char* PIXMAPS_PATH = "/usr/share/pixmaps";
  static constexpr const char* EXEC_USR_BIN_PATH = "/usr/bin";
  static constexpr const char* EXEC_BIN_PATH = "/bin";
  static constexpr const char* EXEC_USR_SBIN_PATH = "/usr/sbin";
  static constexpr const char* EXEC_SBIN_PATH = "/sbin";
  static constexpr const char* EXEC_USR_GAMES_PATH = "/usr/games";
  static constexpr const char* AUTOSTART_PATH = "/etc/xdg/autostart";
  // udev lets a rules file here override one of the same name under /usr/lib or /lib.
  static constexpr const char* ETC_UDEV_PATH = "/etc/udev/rules.d";
  static constexpr const char* USR_UDEV_PATH = "/usr/lib/udev/rules.d";
  // On a merged-usr system /lib is a link to /usr/lib, so this and USR_UDEV_PATH reach the same
  // files there; the /lib and /usr/lib systemd paths below pair up likewise.
  static constexpr const char* LIB_UDEV_PATH = "/lib/udev/rules.d";
  static constexpr const char* BASE_VELM_PATH = "/opt/velm";
  static constexpr const char* POLKIT_ACTIONS_PATH = "/usr/share/polkit-1/actions";
  // systemd prefers a unit here to one of the same name in /usr/lib/systemd/system.
  static constexpr const char* ETC_SYSTEM_PATH = "/etc/systemd/system";
  static constexpr const char* ETC_USER_SYSTEM_PATH = "/etc/systemd/user";
  static constexpr const char* USR_SYSTEM_PATH = "/usr/lib/systemd/system";
  static constexpr const char* USR_USER_SYSTEM_PATH = "/usr/lib/systemd/user";
  static constexpr const char* LIB_SYSTEM_PATH = "/lib/systemd/system";
  static constexpr const char* LIB_USER_SYSTEM_PATH = "/lib/systemd/user";
  static constexpr const char* ETC_SYSTEM_DBUS_CONF_PATH = "/etc/dbus-1/system.d";
  static constexpr const char* USR_SYSTEM_DBUS_CONF_PATH = "/usr/share/dbus-1/system.d";
  static constexpr const char* USR_SESSION_DBUS_PATH = "/usr/share/dbus-1/services";
  static constexpr const char* USR_SYSTEM_DBUS_PATH = "/usr/share/dbus-1/system-services";
  static constexpr const char* ETC_INITD_PATH = "/etc/init.d";
  static constexpr const char* MIME_PATH = "/usr/share/mime/packages";
  static constexpr const char* VELM_SYSTEM_SHELL = "/etc/velm/systemctl_commands.sh";
  static constexpr const char* VELM_CONTAINER_OPT_PATH = "/etc/velm/container-opt-path";
  static constexpr const char* HOST_BROWSER_LIST = "/etc/velm/host-browser-list";
  static constexpr const char* VELM_DRIVER_CONFIG = "/etc/velm/driver-tagged";
  static constexpr const char* AGENT_INSALL_ERROR = "/etc/velm/error-message";  // (sic)
  static constexpr const char* LUMEO_EXEC_BIN_PATH = "/opt/lumeo/bin";
  static constexpr const char* LUMEO_DESKTOP_TMPPATH = "/tmp/lumeo_desktops/";
  // Overlay adds the "/" itself: for a base directory "/usr" it creates
  // "/opt/velm-applications/host/usr" and stacks it as the lower layer beneath the real "/usr".
  // For "/var" and "/opt" it creates the directory too, but leaves it out of the stack.
  static constexpr const char* HOST_LOWER_PATH = "/opt/velm-applications/host";
  // Kept by the run agent, read and trimmed by the instance commands.
  static constexpr const char* RUNNING_CONTAINERS_FILE = "/tmp/velm-running-containers.json";

  // The storage path of an environment: velm.json's "save-path" (when true; it must then be
  // text) or "/var/", followed directly by `base`.
  // The virtual-package tree: VP_DEBIAN_PATH's directory.
  static std::string vp_tree() {
    // The view points into a string literal, so it cannot dangle, and the caller gets a copy of
    // its own.
    const std::string_view debian = VP_DEBIAN_PATH;
    // Cutting before the last slash turns "/opt/velm-applications/vpws/vp/DEBIAN" into
    // "/opt/velm-applications/vpws/vp", with no slash at the end.
    return std::string(debian.substr(0, debian.rfind('/')));
  }
  // No separator is inserted: a "save-path" of "/data/" with base "x" gives "/data/x", but "/data"
  // gives "/datax". With no configured value the result is "/var/x".
  static std::string get_save_path(const std::string& base);
  // Where a file of a package lies in its unpack tree: "/tmp/" + package_name + exec_path.
  static std::string get_exec_path(const std::string& package_name, const std::string& exec_path);
};

}  // namespace velm
