// Login1StandIn: runs the login-manager stand-in on the current private bus with given users.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "support/standin_process.h"
#include "support/support.h"

namespace velm::test {

// `config` as velm-login1-standin reads it: {"users": [{"uid", "name", "state", "display"}],
// "fail": [method names]}. The service owns org.freedesktop.login1 once the constructor
// returns, and stops with the object. The test's program depends on velm-login1-standin.
class Login1StandIn {
 public:
  explicit Login1StandIn(const nlohmann::json& config) : process_(start(dir_, config)) {}

 private:
  static std::vector<std::string> start(const TempDir& dir, const nlohmann::json& config) {
    write_file(dir / "users.json", config.dump());
    return {(binary_dir() / "platform/login1/velm-login1-standin").string(),
            (dir / "users.json").string()};
  }

  TempDir dir_{"velm-login1"};
  StandInProcess process_;
};

}  // namespace velm::test
