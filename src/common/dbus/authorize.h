// The one caller rule of the services that act as root: root, or a caller whom polkit grants
// the method's action.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/dbus/connection.h"
#include "common/log/logger.h"

namespace velm::dbus {

inline constexpr const char* POLKIT_NAME = "org.freedesktop.PolicyKit1";
inline constexpr const char* POLKIT_PATH = "/org/freedesktop/PolicyKit1/Authority";
inline constexpr const char* POLKIT_INTERFACE = "org.freedesktop.PolicyKit1.Authority";

struct Verdict {
  bool allowed = false;
  std::uint32_t uid = 0;
  bool uid_known = false;
};

// Blocking, so never on the bus thread: the sender's uid from the bus daemon, then, for any uid
// but 0, polkit's CheckAuthorization of `action` for the sender's bus name (user interaction
// allowed). Every failure on the way (a vanished sender, no polkit, a bad answer) refuses.
Verdict check_caller(Connection& connection, const std::string& sender, const std::string& action);

// Answers `call` later: checks its caller on a thread of its own and then answers with what
// `admitted` returns (run on that thread), or refuses with AccessDenied after one WARNING that
// names the method and the caller's uid. Nothing of `admitted` runs for a refused caller.
void authorize(MethodCall& call, const std::string& action, Logger& log,
               std::function<std::vector<Value>()> admitted);

}  // namespace velm::dbus
