// Package: one .deb being installed: its extraction, control fields and container, and the host
// side of the application (the host-side package, or placement on ostree hosts; unit files;
// removal).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/log/logger.h"
#include "common/package/dkms_package.h"
#include "common/package/driver_package.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"

namespace velm {

class Package;

// The `dpkg -c` listing of the package's file, split at "\n" (the empty last piece kept, bytes as
// dpkg wrote them), or nullopt when dpkg failed (logged at ERROR). Run once per object and kept
// in it, a failure too. Throws std::system_error when dpkg cannot be started.
const std::optional<std::vector<std::string>>& file_list(Package& self);

class Package : public PathManager, public HostMessage, public DriverPackage, public DkmsPackage {
 public:
  // The field of the host-side package's control data that marks it as velm's own: pack() sets
  // it to "yes", and remove_package() purges only a host package that carries it.
  static constexpr const char* HOST_PACKAGE_FIELD = "X-Velm-Host-Package";

  // Extracts the package into /tmp/<name> and names its container: DriverPackage's for a
  // printer or scanner driver, else DkmsPackage's for a DKMS package, else "<name>_<version>".
  // A file that cannot be read or extracted still gives an object: its fields are empty and its
  // container "_".
  Package(std::string package, Logger& log, bool chroot = false);

  // Attributes the callers read and set.
  std::string package;  // path of the .deb; fields are read from the file there at each call
  Logger* log = nullptr;
  std::optional<std::string> vp_package;    // the built host-side archive
  bool chroot = false;                      // kept for the caller
  std::vector<std::string> vp_list;         // biometric files placed on an ostree host
  std::string container_name;               // callers may replace it
  std::optional<std::string> package_path;  // merged root of the environment, once set

  // --- control fields, read anew from `package` at every call ---
  // A package whose name is no Debian package name, or whose version or architecture holds
  // "/", a blank or a control character, reads as unreadable: every field is "".

  // The text dpkg -I shows after a field's label ("Version:"): one blank and the value, or ""
  // when the field is missing. Read in process, as an exact field.
  std::string run_dpkg_shell(const std::string& message) const;
  std::string package_name() const;
  std::string package_install_size() const;  // the text of Installed-Size
  std::string package_version() const;       // epoch kept: "2:1.0"
  std::string package_arch() const;

  bool is_driver();
  bool is_dkms_driver();

  // The entries of the extraction directory ("./usr", "./usr/share/x"), top-down: for each
  // directory its subdirectories (a link to one is listed, not entered), then its other names,
  // in listing order. Computed at the first call and kept, even when empty.
  const std::vector<std::string>& file_list();
  // The `dpkg -c` listing: ::velm::file_list(*this).
  const std::optional<std::vector<std::string>>& get_file_list();

  // Extracts the package into a fresh /tmp/<name> (whatever stood there goes first, a link is
  // never followed); the directory, or nullopt on failure (logged at ERROR). A name that forms
  // no path runs nothing.
  std::optional<std::string> unpack();
  void set_package_path(const std::string& path);

  // --- the host-side package ---

  // Builds <workspace>/<name>_<version>-velm_<arch>.deb from the virtual-package tree, after
  // marking its control data with HOST_PACKAGE_FIELD; sets vp_package. True on ostree hosts,
  // where nothing is built.
  bool pack();
  // Installs the archive of the last successful pack() with dpkg, then removes the tree and the
  // package's archives (remove_host_archives); false
  // without an archive (dpkg is not run) or when dpkg fails. On ostree hosts the tree is placed
  // by _ostree_install(postinst) and the result is true.
  bool install(bool postinst = false);
  // Removes the virtual-package tree.
  void _clean_vp_path();
  // Deletes the host-side archives of `name` that lie in the workspace
  // (<name>_<version>-velm_<arch>.deb, any version, also those that earlier releases left
  // there): once dpkg has installed one it is never read again. Each deletion is logged; a
  // link or a directory at such a name is left alone.
  static void remove_host_archives(const std::string& name, Logger& log);

  // --- placement of the virtual-package tree on an ostree host ---
  // Each takes the absolute path of one directory or file of the tree. Sources are read inside
  // the tree (a link never reaches the host); a copy that fails is logged at ERROR and the walk
  // goes on; a directory that cannot be made throws.

  // Walks the tree top-down (hidden directories left out, links not entered), mirrors every
  // directory under /opt/velm and hands each file to the first rule that takes it; then removes
  // the tree unless `postinst`.
  void _ostree_install(bool postinst);
  void _ostree_dir_install(const std::string& dir_path);    // its mirror directory
  void _ostree_file_install(const std::string& file_path);  // its mirror copy
  // To the scalable application icons under the mirror root, by file name.
  void _ostree_pixmaps_install(const std::string& file_path);
  // Under the mirror root through "<dest>_bak" and a rename.
  void _ostree_desktop_install(const std::string& file_path);
  void _ostree_user_service_install(const std::string& file_path);  // /etc/systemd/user/<name>
  // Prints "<path>+++++++++++++", then copies to the path the file has in the tree, on the host.
  void _ostree_host_path_install(const std::string& file_path);
  void _ostree_udev_install(const std::string& file_path);  // /etc/udev/rules.d/<name>
  // The driver to /opt/biometric/drivers/<name> (the biometric proxy in its place on
  // loongarch64), then the libraries it lacks from the environment at package_path; every file
  // placed is appended to vp_list, the driver last. Throws std::logic_error when package_path
  // is unset.
  void _ostree_bio_install(const std::string& file_path);

  // Where biometric drivers and the libraries they need go on an ostree host ("extra" holds
  // libraries found outside the environment's drivers directory).
  static constexpr const char* BIOMETRIC_DRIVERS_PATH = "/opt/biometric/drivers";
  // The drivers directory of a tree or an environment, relative to its root.
  static constexpr const char* BIOMETRIC_TREE_DRIVERS = "usr/lib/biometric-authentication/drivers";

  // The library `lib` in the environment at `package_path`, as a path relative to it: the first
  // directory of its drivers directory (top-down) that holds a file of exactly that name, else
  // the first entry of `package_files` ("./usr/lib/x/libfoo.so.1") with that file name.
  static std::optional<std::string> find_library(const std::string& lib,
                                                 const std::string& package_path,
                                                 const std::vector<std::string>& package_files);

  // Copies unit files and init scripts of a package copy (/tmp/<package>/...) to the host's
  // service directories. Throws when a directory cannot be made, or for a path that is not of
  // that form.
  void services_install(const std::vector<std::string>& services_list);

  // --- removal (the removal job calls these without running the constructor) ---

  // Logs that the environment directory of a driver, upgrade or DKMS package is kept. The flags
  // count by their truth (null, false, 0 and "" are false).
  void clean_package(const std::string& path, const Json& is_driver_flag,
                     const Json& is_upgrade_flag, const Json& is_dkms_flag);
  // Removes the host side of the installed application `name`: on ostree hosts the files its
  // install.json record lists, elsewhere its host-side package. True when nothing of it is left
  // on the host: false when a purge or a deletion failed, or (ostree) the record is missing.
  bool remove_package(const std::string& name);

 protected:
  // For the removal job, which uses only clean_package and remove_package: nothing is
  // extracted, and the job sets `log` itself.
  Package() = default;

 private:
  friend const std::optional<std::vector<std::string>>& file_list(Package& self);

  // Copies the file `rel` of the tree at `root` (links followed inside it) to `target`, making
  // the target's directories first (a failure there throws). False, logged at ERROR, when the
  // copy itself fails.
  bool place_from(const std::string& root, const std::string& rel, const std::string& target);
  // Examines `so_path` and each library copied for it, once each: ovexectl -s, then ldd; every
  // missing library found in the environment at `env_root` is copied below
  // /opt/biometric/drivers and its directory added to the runpath of the file that needs it.
  void set_bio_rpath(const std::string& so_path, const std::string& env_root);
  bool remove_host_files(const std::string& name);
  bool purge_host_package(const std::string& name);

  std::optional<std::vector<std::string>> file_list_;
  std::optional<std::optional<std::vector<std::string>>> listing_;  // set once dpkg -c has run
};

}  // namespace velm
