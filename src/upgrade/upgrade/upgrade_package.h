// UpgradePackage: the host-side package of one migrated application, built from the
// virtual-package tree and installed with dpkg, or placed below /opt/velm on ostree hosts.
#pragma once

#include <optional>
#include <string>

#include "common/log/logger.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"

namespace velm {

class UpgradePackage : public PathManager, public HostMessage {
 public:
  // Stores its arguments; no file or process work.
  UpgradePackage(std::string package_name, std::string package_version, std::string package_arch,
                 Logger& log);

  // Logs and removes the tree; the archives beside it stay.
  void _clean_vp_path();
  // The tree's directory `dir_path`, mirrored below /opt/velm (nothing for a top name holding
  // "DEBIAN"). Throws when it cannot be made.
  void _ostree_dir_install(const std::string& dir_path);
  // The tree's file `file_path`, copied to its place below /opt/velm (nothing for a top name
  // holding "DEBIAN"). The source is read inside the tree; false, logged at ERROR, when the copy
  // fails. Throws when the target's directory cannot be made.
  bool _ostree_file_install(const std::string& file_path);
  // Places the whole tree top-down (hidden names left out, directory links not entered), then
  // removes it; false when a copy failed.
  bool _ostree_install();
  // Puts the packed application on the host: dpkg -i --force-overwrite of vp_package (its
  // output logged at ERROR when it fails), or the ostree placement. The tree is removed either
  // way. Throws std::logic_error, running nothing, when no pack succeeded off ostree.
  bool install();
  // Builds <workspace>/<name>_<version>-velm_<arch>.deb from the tree with dpkg-deb and keeps
  // its path in vp_package. False, with nothing run, when a field holds "/".
  bool pack();

  std::string package_name;
  std::string package_version;
  std::string package_arch;
  Logger* log;
  std::optional<std::string> vp_package;
};

}  // namespace velm
