// ApplicationSecStandIn: runs the application-security stand-in on the current private bus.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/standin_process.h"
#include "support/support.h"

namespace velm::test {

// `table` as velm-applicationsec-standin reads it: {"mode": "answer" | "error" | "silent",
// "default": N, "install": {name: N}, "uninstall": {name: N}}. The service owns
// com.orvet.ovsdk.applicationsec once the constructor returns, and stops with the object. The
// test's program depends on velm-applicationsec-standin.
class ApplicationSecStandIn {
 public:
  explicit ApplicationSecStandIn(const nlohmann::json& table) : process_(start(dir_, table)) {}

  // One "<method> <package>" per call received, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    if (!fs::exists(dir_ / "calls")) return lines;
    const std::string text = read_file(dir_ / "calls");
    for (std::size_t i = 0, j; (j = text.find('\n', i)) != std::string::npos; i = j + 1) {
      lines.push_back(text.substr(i, j - i));
    }
    return lines;
  }

 private:
  static std::vector<std::string> start(const TempDir& dir, const nlohmann::json& table) {
    write_file(dir / "table.json", table.dump());
    return {(binary_dir() / "platform/applicationsec/velm-applicationsec-standin").string(),
            (dir / "table.json").string(), (dir / "calls").string()};
  }

  TempDir dir_{"velm-applicationsec"};
  StandInProcess process_;
};

}  // namespace velm::test
