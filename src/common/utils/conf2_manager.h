// Conf2Manager: the deployment settings of one release, read lazily from the layered store.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velm {

namespace ovconf {
class Settings;
}

// A host file to show inside containers, as the deployment settings name it.
struct BindEntry {
  std::string destination;           // path inside the container
  std::vector<std::string> options;  // always "rbind", "ro", "rprivate"
  std::string source;                // path on the host
  std::string mapping_type;          // "velm-first", "host-only", "custom" or any other text
  friend bool operator==(const BindEntry&, const BindEntry&) = default;
};

// The global deployment settings.
struct DeployConfig {
  std::vector<std::string> clear_list;  // packages to purge from a base environment
  std::string mapping_rules;            // default mapping rule; "" when none is configured
  friend bool operator==(const DeployConfig&, const DeployConfig&) = default;
};

using BindEntries = std::vector<BindEntry>;

class Conf2Manager {
 public:
  // `base`: the release whose schemas are read (matched as a case-insensitive substring).
  explicit Conf2Manager(const std::string& base);

  // Absent while the store has no application at all; computed once, then kept.
  const std::optional<BindEntries>& get_bind_dirs();
  const std::optional<BindEntries>& get_overlay_dirs();
  // Read once, then kept.
  const DeployConfig& get_defalut_config();  // (sic)
  // Every entry of every "velm-deploy" application; recomputes both lists.
  BindEntries get_conf2_dirs();

  BindEntries _get_appid_conf2_dirs(const std::string& app_id,
                                    const std::optional<std::string>& os_version = std::nullopt);
  static std::string _get_enum_value(const ovconf::Settings& settings, const std::string& key,
                                     const std::optional<std::string>& default_ = std::nullopt);
  static std::vector<std::string> _get_host_paths(const ovconf::Settings& settings);
  DeployConfig _load_velm_deploy_config();

 private:
  std::string _base;
  std::optional<DeployConfig> _config;
  std::optional<BindEntries> _bind_dirs;
  std::optional<BindEntries> _overlay_dirs;
};

}  // namespace velm
