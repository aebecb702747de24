#include "common/dbus/authorize.h"

#include <memory>
#include <thread>

namespace velm::dbus {
namespace {

// polkit's CheckAuthorizationFlags: AllowUserInteraction.
constexpr std::uint32_t ALLOW_USER_INTERACTION = 1;
// An administrator may take a while to type a password; a dead polkit must not keep a caller
// waiting for ever.
constexpr int POLKIT_TIMEOUT_MS = 5 * 60 * 1000;

void polkit_grants(Connection& connection, const std::string& sender, const std::string& action,
                   std::function<void(bool)> done) {
  const Value subject = Value::structure(
      {Value("system-bus-name"),
       Value::array("{sv}", {Value::dict_entry("name", Value::variant(Value(sender)))})});
  connection.call_async(
      POLKIT_NAME, POLKIT_PATH, POLKIT_INTERFACE, "CheckAuthorization",
      {subject, Value(action), Value::array("{ss}", {}), Value(ALLOW_USER_INTERACTION), Value("")},
      POLKIT_TIMEOUT_MS, [done = std::move(done)](const CallResult& reply) {
        done(!reply.error && reply.values.size() == 1 &&
             reply.values[0].signature() == "(bba{ss})" && reply.values[0].items().at(0).as_bool());
      });
}

}  // namespace

Rule root_or(const std::string& action) {
  return [action](std::uint32_t uid) {
    return uid == 0 ? Decision{Decision::admit, {}} : Decision{Decision::ask, action};
  };
}

void check_caller(Connection& connection, const std::string& sender, Rule rule,
                  std::function<void(const Verdict&)> done) {
  auto judged = [&connection, sender, rule = std::move(rule), done](const CallResult& uid) {
    Verdict verdict;
    if (uid.error) return done(verdict);
    verdict.uid = uid.values[0].as_uint32();
    verdict.uid_known = true;
    Decision decision;
    try {
      decision = rule(verdict.uid);
    } catch (...) {
      return done(verdict);
    }
    if (decision.kind != Decision::ask) {
      verdict.allowed = decision.kind == Decision::admit;
      return done(verdict);
    }
    verdict.asked = true;
    try {
      polkit_grants(connection, sender, decision.action, [verdict, done](bool granted) mutable {
        verdict.allowed = granted;
        done(verdict);
      });
    } catch (...) {
      done(verdict);  // not even sent
    }
  };
  try {
    connection.get_connection_unix_user(sender, std::move(judged));
  } catch (...) {
    done(Verdict{});
  }
}

void authorize(MethodCall& call, const std::string& action, Logger& log,
               std::function<std::vector<Value>()> admitted) {
  auto reply = call.later();
  check_caller(
      call.connection(), call.sender(), root_or(action),
      [reply, &log, action, admitted = std::move(admitted)](const Verdict& verdict) {
        try {
          if (!verdict.allowed) {
            log.warning("拒绝调用 " + reply->member() + "：调用者 uid " +
                        (verdict.uid_known ? std::to_string(verdict.uid) : std::string("未知")) +
                        " 未获授权");
            reply->fail(ERROR_ACCESS_DENIED, "not authorized for " + action);
            return;
          }
          // The body may test files and start threads: never on the bus thread.
          std::thread([reply, admitted] {
            try {
              reply->answer(admitted);
            } catch (...) {
              // The reply could not be sent (the connection is gone).
            }
          }).detach();
        } catch (...) {
          // The reply could not be sent (the connection is gone).
        }
      });
}

}  // namespace velm::dbus
