// HostMessage: facts about the host and host maintenance, mixed into job and service classes.
#pragma once

#include "common/utils/config_manager.h"
#include "common/utils/shell_utils.h"

namespace velm {

class HostMessage : public ShellUtils, public ConfigManager {
 public:
  // --- host facts and security labels ---

  // --- base-package purge, upper-layer restore, mirror test, application discovery ---

  // The refusal text for "shadow", else one output text per package of the list, in order.
  using PurgeResult = std::variant<std::string, std::vector<std::string>>;
  // Purges a caller's list every time; without one (or an empty one) the configured clear list,
  // once per environment behind its marker. Throws VelmError(RELEASE_NOT_EXIST) when the
  // environment has no base path.
  static PurgeResult remove_base_package(
      const std::string& base,
      const std::optional<std::vector<std::string>>& cli_clear_list = std::nullopt);
  // For each path, asks on the terminal and removes its entry from the environment's upper layer;
  // then drops the kernel caches. Throws VelmError(ARGS_ERROR) for a malformed environment name.
  static std::vector<std::string> restore_apply(
      const std::string& env,
      const std::optional<std::vector<std::string>>& cli_restore_list = std::nullopt);

  // One HEAD request to the mirror over plain TCP; prints one verdict line; true for 200..499.
  static bool check_website_port_connectivity(const std::string& url);

  // (app_list, lumeo_desktop_list) of the desktop's default applications, or the browsers.
  // `lumeo_exec_bin_path` is the calling object's PathManager::LUMEO_EXEC_BIN_PATH.
  static std::pair<std::vector<std::string>, std::vector<std::string>> get_host_apps_list(
      const std::optional<std::string>& lumeo_exec_bin_path);
  static std::vector<std::string> get_host_browser_list(
      const std::optional<std::string>& lumeo_exec_bin_path);
};

}  // namespace velm
