/*
 * Makes the directory that is to hold release.json, then hands the one entry to
 * ConfigManager::set_config_json, which is reached only once that directory exists.
 */
#include "common/utils/environment_registry.h"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "common/json/json.h"
#include "common/log/logger.h"
#include "common/utils/path_manager.h"

namespace velm {

void register_environment(const std::string& env, const std::string& root, Logger* log) {
  const std::filesystem::path dir = std::filesystem::path(PathManager::RELEASE_JSON).parent_path();
  std::error_code ec;
  // A directory already there sets no error; a real failure lands in ec, to be reported before it
  // is thrown.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    const std::string text = fmt::format("cannot make {}: {}", dir.string(), ec.message());
    if (log) {
      log->error(text);
    } else {
      std::cerr << text << std::endl;
    }
    throw ConfigFileError(text);
  }
  ConfigManager::set_config_json(PathManager::RELEASE_JSON, env, Json(root), log);
}

}  // namespace velm
