// ConfigManager: the system's one way of reading and changing its JSON files.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/log/logger.h"

namespace velm {

// A JSON file that cannot be used: not valid UTF-8, or (on a write) content that does not parse,
// which is then kept aside as "<file>.corrupt".
class ConfigFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ConfigManager {
 public:
  // Sets `key` to `value`; a null value removes the key. The file is replaced atomically under
  // an flock on "<config>.lock", keeping its owner and mode. A file that does not parse is moved
  // to "<config>.corrupt", the failure goes to `log` (stderr when absent) and ConfigFileError
  // is thrown.
  static void set_config_json(const std::filesystem::path& config, const std::string& key,
                              const Json& value, Logger* log = nullptr);
  // The same without a value: removes `key`.
  static void set_config_json(const std::filesystem::path& config, const std::string& key);
  // The member's value (null when missing), or the whole document when `key` is absent; null
  // when the file is missing or malformed.
  static Json get_config_json(const std::filesystem::path& config,
                              const std::optional<std::string>& key = std::nullopt);
  // Top-level keys in file order; absent when the file is missing or malformed.
  static std::optional<std::vector<std::string>> get_config_keys(
      const std::filesystem::path& config);

  // A text setting: the value when it is true (it must then be text, else JsonTypeError),
  // absent when the key, the file or valid JSON is missing or the value is false.
  static std::optional<std::string> get_config_text(const std::filesystem::path& config,
                                                    const std::string& key);
  // Writes a whole document the same way set_config_json writes (atomic, locked, layout kept).
  static void write_config_json(const std::filesystem::path& config, const Json& document);
};

}  // namespace velm
