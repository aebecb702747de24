// Stopping the application of a token, and the version record of a package.
#include <exception>

#include "bus/velmagent/velm_agent.h"
#include "common/dbus/value.h"
#include "common/json/json.h"
#include "common/process/debian_name.h"
#include "common/process/run.h"
#include "common/records/install_record.h"
#include "common/utils/path_manager.h"
#include "common/utils/velm_command.h"

namespace velm {

int VelmAgent::killApplication(const std::string& token) {
  log.info("尝试终止应用: token=" + token);
  // A token this agent never started (or has stopped already) stops nothing: the front end is
  // run only for the tokens of the table.
  if (!_running_processes.contains(token)) {
    log.error("未找到与 token=" + token + " 关联的进程");
    return 0;
  }
  // A token that names no package reaches no front end.
  const auto underscore = token.find('_');
  if (underscore == std::string::npos ||
      !process::is_debian_package_name(token.substr(0, underscore))) {
    log.error("无效的token格式: " + token);
    return -1;
  }
  const std::string package = token.substr(0, underscore);
  try {
    const int status = process::run(velm_command::stop(token)).status;
    if (status != 0) {
      log.error("终止应用失败: " + std::to_string(status));
      return -1;
    }
    log.info("成功终止应用: " + package);
    _running_processes.erase(token);
    std::lock_guard hold(tokens_mu_);
    token_starters_.erase(token);
    return 0;
  } catch (const std::exception& e) {
    log.error(std::string("终止应用时发生异常: ") + e.what());
    return -1;
  }
}

void VelmAgent::packager_version_replace(const std::string& package, const std::string& version) {
  // A file that does not parse is refused by its name (ConfigFileError) and left exactly as it is.
  if (!records::find(package).is_object()) {
    throw dbus::Error(dbus::ERROR_FAILED, "no installed package " + dbus::bus_text(package));
  }
  ConfigManager::update_config_json(
      PathManager::INSTALL_JSON,
      [&](Json record) {
        if (!record.is_object()) {
          throw dbus::Error(dbus::ERROR_FAILED, "no installed package " + dbus::bus_text(package));
        }
        record["version"] = version;
        return record;
      },
      nullptr, JsonLayout::kIndented, package);
}

}  // namespace velm
