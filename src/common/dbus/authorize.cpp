#include "common/dbus/authorize.h"

#include <memory>
#include <thread>

namespace velm::dbus {
namespace {

// polkit's CheckAuthorizationFlags: AllowUserInteraction.
constexpr std::uint32_t ALLOW_USER_INTERACTION = 1;
// An administrator may take a while to type a password; a dead polkit must not hold a thread
// for ever.
constexpr int POLKIT_TIMEOUT_MS = 5 * 60 * 1000;

bool polkit_grants(Connection& connection, const std::string& sender, const std::string& action) {
  const Value subject = Value::structure(
      {Value("system-bus-name"),
       Value::array("{sv}", {Value::dict_entry("name", Value::variant(Value(sender)))})});
  const auto reply = connection.call(
      POLKIT_NAME, POLKIT_PATH, POLKIT_INTERFACE, "CheckAuthorization",
      {subject, Value(action), Value::array("{ss}", {}), Value(ALLOW_USER_INTERACTION), Value("")},
      POLKIT_TIMEOUT_MS);
  if (reply.size() != 1 || reply[0].signature() != "(bba{ss})") return false;
  return reply[0].items().at(0).as_bool();
}

}  // namespace

Verdict check_caller(Connection& connection, const std::string& sender, const std::string& action) {
  Verdict verdict;
  try {
    verdict.uid = connection.get_connection_unix_user(sender);
    verdict.uid_known = true;
    verdict.allowed = verdict.uid == 0 || polkit_grants(connection, sender, action);
  } catch (...) {
    verdict.allowed = false;
  }
  return verdict;
}

void authorize(MethodCall& call, const std::string& action, Logger& log,
               std::function<std::vector<Value>()> admitted) {
  auto reply = call.later();
  Connection& connection = call.connection();
  std::thread([reply, &connection, &log, action, sender = call.sender(),
               admitted = std::move(admitted)] {
    try {
      const Verdict verdict = check_caller(connection, sender, action);
      if (!verdict.allowed) {
        log.warning("拒绝调用 " + reply->member() + "：调用者 uid " +
                    (verdict.uid_known ? std::to_string(verdict.uid) : std::string("未知")) +
                    " 未获授权");
        reply->fail(ERROR_ACCESS_DENIED, "not authorized for " + action);
        return;
      }
      reply->answer(admitted);
    } catch (...) {
      // The reply could not be sent (the connection is gone); the Reply answers nothing more.
    }
  }).detach();
}

}  // namespace velm::dbus
