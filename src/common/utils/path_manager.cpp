/*
 * Builds two path strings by plain concatenation, one behind a configurable prefix and one under
 * /tmp, without checking that either exists.
 */
#include "common/utils/path_manager.h"

namespace velm {

std::string PathManager::get_save_path(const std::string& base) {
  return get_config_text(VELM_JSON, "save-path").value_or("/var/") + base;
}

std::string PathManager::get_exec_path(const std::string& package_name,
                                       const std::string& exec_path) {
  return "/tmp/" + package_name + exec_path;
}

}  // namespace velm
