// The resource module: per kind of host integration (executables, icons, mime packages, units,
// udev rules, desktop entries, D-Bus files, polkit actions, biometric drivers) what an install
// left in the environment, and the edits that make a package's files work from the host; and
// the builder of the host-side package.
#pragma once

#include <sys/types.h>

#include <concepts>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/log/logger.h"

namespace velm {
class Package;
}

namespace velm::resource {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// The host command that runs a program of an installed package inside its environment.
inline constexpr const char* VELM_RUN = "/usr/bin/velm run";
// Where the executable wrappers go, below the virtual-package tree (and so on the host).
inline constexpr const char* WRAPPER_DIR = "opt/velm/usr/bin";

class Resource {
 public:
  // Keeps the package's earlier record (null: none) and the job's log for every class of the
  // module, until the next call; it also starts a new package for the diffs.
  static void set_package_data_for_all_children(const Json& package_data, Logger& log);
  // What the last call kept (null when nothing was kept).
  static const Json& package_data();

  // For callers that only edit staged files.
  explicit Resource(Logger& log);
  Resource(std::string base_env, std::string unpack_path);
  virtual ~Resource() = default;

  // Rewrites the Exec= lines of the listed desktop entries to run through VELM_RUN with the
  // package's name, and drops TryExec= (the program is not on the host). Only regular files
  // inside the unpack tree are opened, no link followed; anything else is left alone.
  void edit_vp_desktop_file(const std::string& package_name, const Paths& desktops_list);

 protected:
  // The files below the environment's upper layer, under each of `dirs` (paths inside the
  // environment), that this package's install made or changed and that the unpack tree lacks,
  // as environment paths /opt/velm-applications/<env>/upper/<path>. With `also_shipped`, files
  // the unpack tree has count too.
  // On a merged-/usr environment a file shipped as lib/x lies at usr/lib/x there: it counts
  // as shipped. Only names ending in one of `suffixes` count (none given: every name), so that
  // caches the install's triggers rebuilt are not taken for the package's files.
  Paths diff(const std::vector<const char*>& dirs, bool also_shipped = false,
             const std::vector<std::string>& suffixes = {}) const;
  // Rewrites every line of the regular file `path` inside the unpack tree that starts with
  // `key` ("Exec=") so that its command runs through VELM_RUN; lines starting with a key of
  // `drop` go. Other entries are left alone (logged when they are not files of the tree).
  void edit_lines(const fs::path& path, const std::string& package_name, const std::string& key,
                  const std::vector<std::string>& drop = {}) const;
  Logger& log() const;

  std::string base_env;
  std::string unpack_path;
  Logger* log_ = nullptr;
};

// The HTML files of the unpack tree's opt/.
class Html : public Resource {
 public:
  Html(Package& d, const std::string& unpack_path);
  Paths h5_list;
};

class Exec : public Resource {
 public:
  Exec(std::string base_env, std::string unpack_path);
  // Executables that the install made in the environment's bin directories.
  void postinst_diff_exec_files();
  // Executable regular files below `dir` (a directory of the environment's upper layer), links
  // not followed, into exec_list (replacing what it held).
  void find_exec_files(const fs::path& dir);
  // A "#!/bin/bash" wrapper per listed environment file at WRAPPER_DIR/<name> in the
  // virtual-package tree, running it through VELM_RUN with "$@". Entries outside the
  // environment tree are skipped.
  void edit_vp_exec(Package& d, const Paths& list);
  Paths postinst_exec_list;
  Paths exec_list;
};

class Icon : public Resource {
 public:
  Icon(std::string base_env, std::string unpack_path);
  void postinst_diff_icon_files();
  Paths postinst_icon_files;
  Paths icons_list;
  const std::set<std::string> constraints{".png", ".svg", ".xpm"};
};

class Mime : public Resource {
 public:
  Mime(std::string base_env, std::string unpack_path);
  void postinst_diff_mime_files();
  Paths postinst_mime_list;
  Paths mime_list;
};

class Service : public Resource {
 public:
  Service(std::string base_env, std::string unpack_path);
  void postinst_diff_service_files();
  // ExecStart= of the units runs through VELM_RUN (its prefix characters kept).
  void edit_vp_service_file(Package& d, const Paths& services_list);
  // Init scripts are exported as they are.
  void edit_vp_initd_service_file(Package& d, const Paths& initd_services_list);
  Paths postinst_services_list;
  Paths postinst_initd_list;
  Paths services_list;
  Paths initd_services_list;
};

class Udev : public Resource {
 public:
  Udev(std::string base_env, std::string unpack_path);
  void postinst_diff_udev_files();
  // Rules are exported as they are.
  void edit_vp_dbus_udev_file(Package& d, const Paths& rules_list);  // (sic)
  Paths postinst_udev_files;
  Paths rules_list;
};

class Desktop : public Resource {
 public:
  Desktop(std::string base_env, std::string unpack_path);
  void postinst_diff_desktop_files();
  Paths postinst_desktops_list;
  Paths desktops_list;
};

class Dbus : public Resource {
 public:
  Dbus(std::string base_env, std::string unpack_path);
  void postinst_diff_dbus_files();
  // Exec= of the service files runs through VELM_RUN; bus configuration stays as it is.
  void edit_vp_dbus_service_file(Package& d, const Paths& dbus_list);
  Paths postinst_dbus_list;
  Paths dbus_list;
};

class Polkit : public Resource {
 public:
  Polkit(std::string base_env, std::string unpack_path);
  void postinst_diff_polkit_files();
  // Actions are exported as they are.
  void edit_vp_polkit_file(Package& d, const Paths& polkit_list);
  Paths postinst_polkit_list;
  Paths polkit_list;
};

class Biometric : public Resource {
 public:
  explicit Biometric(std::string base_env);
  // Every driver file that the install made or changed in the environment's upper layer.
  void postinst_diff_biometric_files();
  Paths biometric_list;
};

// The package's kernel modules.
class Ko : public Resource {
 public:
  Ko(Package& d, const std::string& unpack_path);
  // The .ko files of the unpack tree, as host paths, into ko_list.
  void find_ko();
  std::vector<std::string> ko_list;
};

// Builds and installs the host-side package from the virtual-package tree: writes its
// DEBIAN/control (not on ostree hosts, where the tree's files are placed as they are), then
// pack() and install(). A false result throws VelmError PACKAGE_INSTALL_FAIL.
class VpManager {
 public:
  VpManager(Package& d, const Paths& desktops_list);
  // A package object that builds and installs itself from the tree (the migration's): its
  // control data, marked as velm's host package, is written on every host, since it packs on
  // ostree hosts too; then its pack() and install(). A false result throws VelmError
  // PACKAGE_INSTALL_FAIL.
  template <class P>
  requires requires(P& p) {
    { p.package_name } -> std::convertible_to<std::string>;
    { p.pack() } -> std::same_as<bool>;
    { p.install() } -> std::same_as<bool>;
  }
  VpManager(P& d, const Paths&) {
    build(
        *d.log, d.package_name, d.package_version, d.package_arch, [&d] { return d.pack(); },
        [&d] { return d.install(); });
  }
  // The control text of the host-side package.
  static std::string control_text(const std::string& name, const std::string& version,
                                  const std::string& arch);

 private:
  static void build(Logger& log, const std::string& name, const std::string& version,
                    const std::string& arch, const std::function<bool()>& pack,
                    const std::function<bool()>& install);
  // DEBIAN/control of the tree (made when missing, no link followed) holding `control`.
  static void write_control(const std::string& control);
};

}  // namespace velm::resource
