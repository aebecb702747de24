// Install: the installation job. Constructing one installs a whole batch of .deb files into an
// environment: the marker, the pre-checks, the environment's preparation, the in-environment
// agent's run and the record steps. The record steps (where a package's files lie in the
// environment and on the host, which desktop entries belong to other packages, the version the
// environment's dpkg database holds, the install.json records) work on an InstallState, so the
// job calls them with its own and tests with a state of their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/container/container.h"
#include "common/errors/errors.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/package/package.h"
#include "common/utils/guards.h"
#include "install/install/install_state.h"

namespace velm {

class WhiteList;

namespace install_detail {

// What the job has between taking the marker and initialising its container part: its log.
class InstallStart {
 protected:
  explicit InstallStart(const char* log_file) : install_log(log_file) {}
  Log install_log;
};

}  // namespace install_detail

class Install : public RequireRoot,
                public GlobalSingleton,
                public install_detail::InstallStart,
                public Container,
                public VelmErrors {
 public:
  static constexpr const char* LOCK_FILE = "/var/lock/velm-install.lock";
  static constexpr const char* INSTALL_LOG = "/var/log/velm/velm-install.log";
  static constexpr const char* WORKING_COPY = "/tmp/velm-tmp.deb";
  // The one outside assistant application that needs the host's environment: it always goes
  // into "shadow", without the kernel-module path check.
  static constexpr const char* ASSISTANT_PACKAGE = "com.orvet.assistant";
  static constexpr const char* SHADOW = "shadow";

  // Installs the whole batch; returns once every package is installed. Any failure leaves as
  // the VelmError of its step (or the step's own error); nothing of the batch is undone.
  Install(std::string base_env, const std::vector<std::string>& packages, bool chroot,
          std::optional<std::string> subsystem = std::nullopt);
  ~Install() override;

  // Before anything changes, each refusal naming its file: every package file exists (any
  // kind of entry), else PACKAGE_NOT_EXIST; each is a whole, readable .deb, else
  // PACKAGE_UNPACK_FAIL; none holds a file name with a line feed, else PACKAGE_INSTALL_FAIL; each
  // passes check_arch. Then install.json and release.json are missing or readable records, else
  // CONFIG_FILE_ERROR naming the file (records::check_records).
  void check_package();
  // The environment's base path (RELEASE_NOT_EXIST when unregistered or "upgrade-..."),
  // /etc/engine, and the batch put in installation order (PACKAGE_DEPENDS_ERROR when none
  // results or a member drops out).
  void preinstall();
  // Refuses (ARCH_ERROR, logged with the file and both architectures) a .deb whose Architecture
  // field, as dpkg-deb prints it, is neither "all" nor `arch` (loong64 also on loongarch64), and
  // a file that is no readable .deb.
  static void check_arch(Logger& log, const std::optional<std::string>& arch,
                         const std::string& package);
  // On ostree hosts: a directory under /opt/system/lib/modules for every entry of /lib/modules
  // that has none there, and /var/lib/dkms. Existing entries stay as they are.
  static void check_dkms_opt_ko_path();
  // Reads the package's record into package_data. A recorded package is reinstalled
  // (override_install), after a removal of its installation in another environment; an
  // unrecorded one that the host's dpkg holds installed is refused (PACKAGE_DPKG_EXISTS), unless
  // it is velm's own host-side package, which an install stopped before its record leaves.
  void is_package_installed(Package& d);
  // Whether package_data is a record of this environment (then a failed run leaves the earlier
  // installation in place; a record of another environment goes with its removal).
  bool recorded_here() const;
  // Asks the application-security service: a refusal throws OVSEC_REJECT_INSTALL; a service
  // that cannot be asked is logged and lets the install go on.
  static bool check_installation(Logger& log, const std::string& package_name);
  // Labels the package's files for it and adds them to the execution-control whitelist (the
  // host list and the environment list once each, then the deferred-service script), then
  // drops the page cache. Failures are logged; nothing stops the install.
  static void mirt_set_for_velm(InstallState& self, const std::string& package_name);
  // Assembles the environment for the container `package`, refreshes its nsswitch.conf and, the
  // first time, equips "shadow" with the agent, the dpkg and systemctl wrappers and tini.
  using Container::create_container;
  void create_container(const std::string& package);
  // Runs the in-environment agent on the working copy; DEPENDS_ERROR or PACKAGE_INSTALL_FAIL.
  void install(const std::string& package_path, Package& package);
  // Runs the service commands that the package's maintainer scripts deferred, then has the bus
  // daemon reload its configuration.
  void update_service_status();
  // The host application list as the agent reads it: one JSON array of the two lists' entries,
  // indented by 2, characters outside ASCII as they are, no final line feed.
  static std::string host_browser_list(const std::vector<std::string>& apps,
                                       const std::vector<std::string>& lumeo);

  // Two entries per file of the unpack tree `unpack_path` (walked top-down, listing order):
  // "<env>/upper/<rel>", then "<env>/merge/<rel>", <env> being `package_path` (the merged root)
  // without its last component. Names ending in ".bak" are skipped, and so is a file whose name
  // is that of a desktop entry in depends_desktop_list. Nothing is tested for existence.
  static void update_container_list_files(InstallState& self, const std::string& unpack_path,
                                          const std::string& package_path);

  // The host paths of the virtual-package tree `package_path` into list_files, the package's
  // own desktop entries into desktop_list, and those that the environment's package lists give
  // to another package (unless hidden by NoDisplay=true) into depends_desktop_list and
  // depends_list_files. Failures are logged; nothing leaves the operation.
  static void _update_list_files(InstallState& self, const std::string& package_path, Package& d);

  // Writes the package's record, one record per owner of depends_desktop_list (a full record of
  // an owner stays) and, for a DKMS package, "dkmsContainer" when it is absent, with the lines
  // of "dkms status" in the environment. A malformed install.json is kept aside and the
  // ConfigFileError ends the install; every other failure to write propagates too.
  static void updata_config(InstallState& self, Package& d);  // (sic)

  // The version of `package_name` in the dpkg status file of the environment's upper layer:
  // the Version of the first stanza whose Package is exactly that name, or absent. A file that
  // cannot be read prints "读取文件失败: " and the failure on standard output.
  static std::optional<std::string> get_version_regex(const InstallState& self,
                                                      const std::string& package_name);

  // --- the export of a package's resources to the host (the host-side package) ---

  // Clears the virtual-package tree, hands `package_data` to the resource module, copies the
  // package's HTML files, runs the nine handlers, puts the host's desktop entries into the
  // environment, lists the host files, builds and installs the host-side package, reloads the
  // host's udev rules when it brought any and marks the desktop and mime databases for
  // refresh_host_databases when it brought files of theirs; the batch's last package rebuilds
  // what the batch marked. Catches nothing.
  static void resource_manager(InstallState& self, const Json& package_data, Package& d,
                               const std::string& unpack_path);
  // Rebuilds the host's desktop and mime databases that resource_manager marked, once each, and
  // clears the marks. The last package's export calls it, and the job when the batch ends, also
  // when a package failed.
  static void refresh_host_databases(InstallState& self);
  // The handlers, in the driver's order. Each builds its resource object on `self`, brings what
  // the install left in the environment into the unpack tree, scans its directories there (a
  // missing one is logged; one behind a link is not scanned), lets the object edit the files
  // and copies them into the virtual-package tree.
  static void exec_postinstall(InstallState& self, Package& d, const std::string& unpack_path);
  static void icon_postinstall(InstallState& self, Package& d, const std::string& unpack_path);
  static void mime_postinstall(InstallState& self, Package& d, const std::string& unpack_path);
  static void service_postinstall(InstallState& self, Package& d, const std::string& unpack_path);
  static void udev_postinstall(InstallState& self, Package& d, const std::string& unpack_path);
  static void desktop_postinstall(InstallState& self, Package& d, const std::string& unpack_path);
  static void dbus_postinstall(InstallState& self, Package& d, const std::string& unpack_path);
  // Action files go straight to the host's actions directory; one that is there already and
  // not in the package's earlier record is not replaced. Placed paths join list_files.
  static void polkit_postinstall(InstallState& self, Package& d, const std::string& unpack_path);
  static void biometric_postinstall(InstallState& self, Package& d, const std::string& unpack_path);
  // For each desktop entry of the package: the environment's copy (below `package_path`, the
  // merged root, resolved inside it) kept as "<copy>.bak", whose path joins list_files, then the
  // host's copy put in its place.
  static void update_velm_desktops_to_container(InstallState& self,
                                                const std::string& package_path);

  // --- the post-install fix-ups ---

  // Where the scanner bridge finds the executor launchers of the driver environments.
  static constexpr const char* VODO_CONF_DIR = "/etc/sane.d/vodo";

  // The fix-ups of one package after its record step, in this order: the host's initramfs after
  // a DKMS module; the environment's SANE "localhost" entry; on ostree hosts the driver export
  // with its scanner launchers and "shadowDriver", and the DKMS module tracking with the
  // configuration copies; in chroot mode the release of the environment's mounts; the kernel
  // objects added to the record; the five named applications' fix-ups; the record saved; outside
  // chroot mode the active user's desktop copies refreshed; the unpack tree removed.
  // `package_path` is not read. A missing record is logged and not written.
  static void postinstall(InstallState& self, const std::string& unpack_path, Package& d,
                          const std::string& package_path);
  // Copies the package's own files of each /etc/dkms/dkms-velm.json item (read inside the merged
  // root) to the item's host directory and appends each to the record's "file"; a missing
  // configuration is logged, an unusable one throws JsonTypeError, per-file failures are logged.
  static void copy_config_for_dkms(InstallState& self, const std::string& unpack_path, Package& d);

  // --- the job's attributes ---
  std::string base_env;
  bool upgrade = false;
  bool override_install = false;
  bool chroot = false;
  std::optional<std::string> subsystem;
  std::optional<std::string> arch;
  Json package_data;
  std::vector<std::string> packages;
  std::optional<std::string> release_path;
  // What the record steps read and fill; its per-package part is reset at each package's turn.
  InstallState state;

 private:
  void switch_to_shadow();
  void install_one(const std::string& deb);
  // What follows a package's in-environment run: its mode fix, export, records and fix-ups.
  void finish_install(Package& d, const std::string& package_path, const std::string& unpack_path,
                      WhiteList& w);
  void provision_shadow(const std::string& merge);
  // The in-environment purge of a package whose first install failed; its own failure is logged.
  void purge_failed_install(Container& backend, const std::string& package_path,
                            const std::string& name);
};

}  // namespace velm
