// Install: the installation job. These are its record steps: where a package's files lie in the
// environment and on the host, which desktop entries belong to other packages, the version the
// environment's dpkg database holds, and the install.json records. Each works on the job's
// InstallState, so the job's constructor calls them with itself and tests with a state of their
// own.
#pragma once

#include <optional>
#include <string>

#include "common/package/package.h"
#include "install/install/install_state.h"

namespace velm {

class Install {
 public:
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
};

}  // namespace velm
