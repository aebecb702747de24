// ConfigManager: the system's one way of reading and changing its JSON files.
#pragma once

#include <nlohmann/json.hpp>

namespace velm {

// JSON value with member order kept; null is the absent value.
using Json = nlohmann::ordered_json;

class ConfigManager {
 public:
};

}  // namespace velm
