#include <cstdio>

#include "common/utils/path_manager.h"
#include "install/install/dpkg_database.h"
#include "install/install/install.h"

namespace velm {

std::optional<std::string> Install::get_version_regex(const InstallState& self,
                                                      const std::string& package_name) {
  // Opened inside the upper layer: a link there never reaches the host's files.
  const dpkg_db::FileText status =
      dpkg_db::read_in_root(std::string(PathManager::PACKAGE_SAVE_PATH) + self.base_env + "/upper",
                            "var/lib/dpkg/status");
  if (!status.text) {
    std::printf("读取文件失败: %s\n", status.error.c_str());
    std::fflush(stdout);
    return std::nullopt;
  }
  return dpkg_db::status_version(*status.text, package_name);
}

}  // namespace velm
