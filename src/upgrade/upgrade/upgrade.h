// Upgrade: after an in-place upgrade of the host, the old root becomes the environment
// "upgrade-<suffix>" and each application it lists gets a host-side package, an install.json
// record and its compatibility shortcuts on users' desktops.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "common/utils/guards.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"

namespace velm {

// One line of the application list, taken apart: "<name>_<version>_<arch>: <desktops>;<autostart>".
struct UpgradeLine {
  std::string name;
  std::string version;
  std::string arch;
  std::string desktops;
  std::string autodesktop;
};

// The line (already trimmed) taken apart; std::invalid_argument, saying why, for a malformed one:
// not exactly one ": ", fewer than two "_" before it, no ";" after it, a name that is no Debian
// package name, a version or architecture holding a blank or a control character, or an entry
// name with a ".." component.
UpgradeLine split_upgrade_line(std::string_view info);

// The lower-cased extension of a path's last component ("" when no other character precedes its
// last dot: ".png", "..png").
std::string upgrade_extension(std::string_view path);

// The staging path of an old-root path: "/tmp/<name>/" and what follows its second "/" (third
// with `ostree`), or its last component when it has fewer.
std::string upgrade_staging_path(const std::string& name, std::string_view entry, bool ostree);

class Upgrade : public GlobalSingleton, public HostMessage, public PathManager {
 public:
  // Held for the whole run: installs are refused meanwhile, since they share the tree.
  static constexpr const char* LOCK_FILE = "/var/lock/velm-install.lock";
  static constexpr const char* LOG_FILE = "/var/log/velm/velm-upgrade.log";

  // Performs the whole migration. A failure that ends it is logged at ERROR and thrown as a
  // VelmError (UPGRADE_ERROR unless it carries its own entry); applications or shortcuts left
  // out make it end with UPGRADE_ERROR after everything else was done.
  Upgrade();

  // Registers the first "tvr-fsold-*" of "/" (of "/ostree" on ostree hosts) in name order as
  // "upgrade-*" and gives it an empty config.json (0644, root's).
  void build_upgrage_release();  // (sic)
  // Migrates every line of the application list, after clearing a leftover tree.
  void read_upgrade_file();
  // The "Desktop" and "桌面" directories of the directories under /home.
  std::vector<std::string> get_user_desktop_path() const;
  // Copies every entry of the compatibility list onto every desktop directory.
  void read_compat_desktops();
  // `desktop` (a path below the applications directory) into each of `home_desktops`, 0755 and
  // owned by the directory's owner. False, logged at ERROR, when the entry cannot be read.
  bool copy_desktop_to_home(const std::string& desktop,
                            const std::vector<std::string>& home_desktops);
  // "/usr/share/applications/<name>" for each desktop name, then "/etc/xdg/autostart/<name>".
  static std::vector<std::string> _update_desktops_path(const std::string& desktops,
                                                        const std::string& autodesktop);
  // The package's paths in the old root from its dpkg list (read inside the old root); empty
  // when it has none.
  std::vector<std::string> _upaate_container_file_list(const std::string& name) const;  // (sic)
  // Stages the images and desktop entries among `container_files` in a fresh /tmp/<name>
  // (0700), read inside the old root; (desktops, icons) as staging paths.
  std::pair<std::vector<std::string>, std::vector<std::string>> copy_tmp_resource(
      const std::string& name, const std::vector<std::string>& container_files) const;
  // Migrates one line: host-side package and record.
  void _get_upgrade_package_info(const std::string& info);
  // The host paths of the files of the tree at `package_path`.
  std::vector<std::string> _update_list_files(const std::string& package_path) const;

  Logger* log = nullptr;
  std::string release_path;
  std::string release;
  std::string upgrade_file;
  std::string compat_desktops;

 protected:
  // Runs nothing but taking the lock: for tests of single steps on the old root `release_path`.
  Upgrade(Logger& log, std::string release_path, std::string release);

  // Lines or shortcuts left out so far, each logged at ERROR.
  int left_out = 0;

 private:
  // The file `rel` of the old root, links resolved inside it; absent when nothing is there.
  // Throws std::system_error for anything else (a directory, no permission).
  std::optional<std::string> read_old_root_file(std::string_view rel) const;

  std::optional<Log> own_log_;
};

}  // namespace velm
