// The one caller rule of the services that act as root: root, or a caller whom polkit grants
// the method's action.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/dbus/connection.h"
#include "common/log/logger.h"

namespace velm::dbus {

inline constexpr const char* POLKIT_NAME = "org.freedesktop.PolicyKit1";
inline constexpr const char* POLKIT_PATH = "/org/freedesktop/PolicyKit1/Authority";
inline constexpr const char* POLKIT_INTERFACE = "org.freedesktop.PolicyKit1.Authority";

// The name of the threads that run admitted bodies (they wait for the next caller a while) and
// of the one that adds them when the running ones stall.
inline constexpr const char* CALLER_THREAD_NAME = "velm-caller";

struct Verdict {
  bool allowed = false;
  std::uint32_t uid = 0;
  bool uid_known = false;
  bool asked = false;  // the uid alone did not settle it: polkit was asked
};

// What a caller's uid settles: admitted, refused, or polkit's judgement of `action`.
struct Decision {
  enum Kind { admit, refuse, ask } kind = refuse;
  std::string action;
  // What the request is, for polkit's rules (action.lookup): a rule may grant a user one kind
  // of request alone.
  std::vector<std::pair<std::string, std::string>> details = {};
};
using Rule = std::function<Decision(std::uint32_t uid)>;

// Root is admitted; anyone else is judged by polkit for `action`.
Rule root_or(const std::string& action);

// Never blocks, so that a crowd of callers is judged at once: asks the bus daemon for the
// sender's uid, lets `rule` decide and, when it asks, has polkit's CheckAuthorization judge
// `action` for the sender's bus name (user interaction allowed). `done` runs once with the
// verdict, on the bus thread (here and now when the connection is already lost). Every failure
// on the way (a vanished sender, no polkit, a bad answer, a rule that throws) refuses.
void check_caller(Connection& connection, const std::string& sender, Rule rule,
                  std::function<void(const Verdict&)> done);

// Answers `call` later: checks its caller by root_or(action) and then answers with what
// `admitted` returns (run off the bus thread, by a waiting worker), or refuses with AccessDenied
// after one WARNING that names the method and the caller's uid. Nothing of `admitted` runs for a
// refused caller.
void authorize(MethodCall& call, const std::string& action, Logger& log,
               std::function<std::vector<Value>()> admitted);

}  // namespace velm::dbus
