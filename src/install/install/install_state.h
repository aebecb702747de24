// InstallState: what the record steps of an install read and fill. The installation job holds it
// (the job's attributes of the same names); tests fill one by hand.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log/logger.h"
#include "install/depsort/ordered_map.h"

namespace velm {

class Container;

namespace resource {
class Exec;
class Icon;
class Mime;
class Service;
class Udev;
class Desktop;
class Dbus;
class Polkit;
class Biometric;
}  // namespace resource

// The desktop entries (host paths) that the environment's package lists give to another
// package, with that package's installed version (absent: not found).
struct OwnerEntries {
  std::optional<std::string> version;
  std::vector<std::string> files;
  friend bool operator==(const OwnerEntries&, const OwnerEntries&) = default;
};

// Owner package name to its entries, owners in the order they were met.
using OwnerMap = depsort::OrderedMap<OwnerEntries>;

// A file the export put on the host, and what its path held before.
struct PlacedFile {
  std::string path;
  std::optional<std::string> before;  // absent: nothing was there
  struct stat like {};                // the earlier file's owner and mode
};

// Paths are kept as the file system names them (bytes); the record step turns them into text.
struct InstallState {
  // --- once per batch ---
  Logger* log = nullptr;
  std::string base_env;  // the environment the current package goes into
  bool upgrade = false;
  // The back-end that runs commands in the environment (the job's Container::run_backend()).
  Container* container = nullptr;
  bool chroot = false;
  // The host databases that a package of the batch exported files for and that are still to be
  // rebuilt: the desktop entries' and the mime types' are rebuilt once, by the batch's last
  // package (each rebuild reads the whole directory, so the last one leaves what one per package
  // would), or when the batch ends early.
  bool refresh_desktops = false;
  bool refresh_mime = false;
  // The package in its turn is the batch's last: its export rebuilds what is marked.
  bool last_of_batch = false;

  // --- per package: reset_package() at the head of every package's turn ---
  std::string package_size;                       // Installed-Size, as text
  std::vector<std::string> list_files;            // host paths
  std::vector<std::string> container_list_files;  // paths in the environment tree
  std::vector<std::string> desktop_list;          // the package's own desktop entries
  OwnerMap depends_list_files;
  OwnerMap depends_desktop_list;
  // The resource objects of the package's export, each replaced by its handler.
  std::shared_ptr<resource::Exec> exec;
  std::shared_ptr<resource::Icon> icons;
  std::shared_ptr<resource::Mime> mimes;
  std::shared_ptr<resource::Service> services;
  std::shared_ptr<resource::Udev> rules;
  std::shared_ptr<resource::Desktop> desktops;
  std::shared_ptr<resource::Dbus> dbus;
  std::shared_ptr<resource::Polkit> polkit;
  std::shared_ptr<resource::Biometric> biometrics;
  // Files the export put on the host outside the host-side package, so that a failed export
  // takes them back.
  std::vector<PlacedFile> placed_on_host;

  void reset_package() {
    package_size.clear();
    list_files.clear();
    container_list_files.clear();
    desktop_list.clear();
    placed_on_host.clear();
    depends_list_files = {};
    depends_desktop_list = {};
    desktops.reset();
    icons.reset();
  }
};

}  // namespace velm
