// ConfigManager: the system's one way of reading and changing its JSON files.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"

namespace velm {

// JSON value with member order kept; null is the absent value.
using Json = nlohmann::ordered_json;

// A JSON value of the wrong type for what the caller asked (a document that is not an object,
// a true "save-path" that is not text, a value with no JSON form).
class JsonTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON file that cannot be used: not valid UTF-8, or (on a write) content that does not parse,
// which is then kept aside as "<file>.corrupt".
class ConfigFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Python's truth rule on a JSON value: null, false, 0, "", [] and {} are false.
bool json_truthy(const Json& value);

// Text that is not JSON.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The layout of json.dump(value, f, indent=4): pure ASCII, key order kept, no final line feed.
// Text that is not UTF-8 has no JSON form (JsonTypeError).
std::string json_dumps(const Json& value);

// Standard JSON plus NaN, Infinity and -Infinity; a repeated key keeps its first place and its
// last value. Throws JsonParseError on anything else, ConfigFileError on text that is not UTF-8.
Json json_loads(std::string_view text);

class ConfigManager {
 public:
  // Sets `key` to `value`; a null value removes the key. The file is replaced atomically under
  // an flock on "<config>.lock", keeping its owner and mode. A file that does not parse is moved
  // to "<config>.corrupt", the failure goes to `log` (stderr when absent) and ConfigFileError
  // is thrown.
  static void set_config_json(const std::filesystem::path& config, const std::string& key,
                              const Json& value = nullptr, Logger* log = nullptr);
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
