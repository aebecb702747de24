// The active login user through the login-manager stand-in on a private bus, and what the
// process environment makes of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/dbus/connection.h"
#include "common/env/environment.h"
#include "common/utils/host_message.h"
#include "support/login1_standin.h"
#include "support/private_bus.h"

namespace velm::test {
namespace {

using nlohmann::json;
using User = HostMessage::LoginUser;

json user(std::uint32_t uid, const std::string& name, const std::string& state,
          const std::string& display = "") {
  return {{"uid", uid}, {"name", name}, {"state", state}, {"display", display}};
}

TEST(Login1, TheFirstActiveUserInTheManagersOrder) {
  PrivateBus bus;
  struct Case {
    std::string name;
    json config;
    std::optional<User> active;
  };
  const std::vector<Case> cases = {
      {"no users", {{"users", json::array()}}, std::nullopt},
      {"one active user", {{"users", {user(1000, "alice", "active")}}}, User{1000, "alice"}},
      {"only online and lingering users",
       {{"users", {user(1000, "alice", "online"), user(1001, "bob", "lingering")}}},
       std::nullopt},
      {"an online user before the active one",
       {{"users", {user(1000, "alice", "online"), user(1001, "bob", "active")}}},
       User{1001, "bob"}},
      {"two active users: the first listed",
       {{"users", {user(1002, "carol", "active"), user(1000, "alice", "active")}}},
       User{1002, "carol"}},
      {"the user list fails",
       {{"users", {user(1000, "alice", "active")}}, {"fail", {"ListUsers"}}},
       std::nullopt},
      {"a state that cannot be read",
       {{"users", {{{"uid", 1000}, {"name", "alice"}}, user(1001, "bob", "active")}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Login1StandIn login1(c.config);
    EXPECT_EQ(HostMessage::get_user_by_login1(), c.active);
  }
}

TEST(Login1, AHungLoginManagerIsGivenUpAfterTheTimeout) {
  PrivateBus bus;
  Login1StandIn login1({{"users", {user(1000, "alice", "active")}}, {"delay_ms", 3000}});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(HostMessage::get_user_by_login1(300), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(Login1, NobodyWhenTheLoginManagerCannotBeAsked) {
  {
    PrivateBus bus;  // a bus without a login manager
    EXPECT_EQ(HostMessage::get_user_by_login1(), std::nullopt);
  }
  const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = old ? old : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velm-no-bus", 1);
  EXPECT_EQ(HostMessage::get_user_by_login1(), std::nullopt);
  if (old) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

TEST(Login1, SessionsCarryTheirActivityAndDisplay) {
  PrivateBus bus;
  Login1StandIn login1(
      json{{"users", {user(1000, "alice", "online", ""), user(1001, "bob", "active", ":1")}}});
  auto conn = dbus::Connection::open(bus.address());
  const auto reply = conn->call("org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "ListSessions");
  ASSERT_EQ(reply.size(), 1u);
  const auto& sessions = reply[0].items();
  ASSERT_EQ(sessions.size(), 2u);
  ASSERT_EQ(sessions[1].items().size(), 5u);
  const std::string path = sessions[1].items()[4].as_string();
  EXPECT_EQ(sessions[1].items()[2].as_string(), "bob");
  EXPECT_TRUE(
      conn->get_property("org.freedesktop.login1", path, "org.freedesktop.login1.Session", "Active")
          .as_bool());
  EXPECT_EQ(conn->get_property("org.freedesktop.login1", path, "org.freedesktop.login1.Session",
                               "Display")
                .as_string(),
            ":1");
  EXPECT_FALSE(conn->get_property("org.freedesktop.login1", sessions[0].items()[4].as_string(),
                                  "org.freedesktop.login1.Session", "Active")
                   .as_bool());
}

TEST(Login1, SessionBusProxyFollowsTheActiveUserWhenNobodyInvokedUs) {
  ASSERT_EQ(getuid(), 0u) << "a non-root real user would be taken as the invoking user";
  PrivateBus bus;
  Login1StandIn login1(json{{"users", {user(1000, "alice", "active")}}});
  unsetenv("PIDFILE");
  unsetenv("SUDO_UID");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus", 1);
  EXPECT_EQ(*Environment(std::nullopt).envs.find("DBUS_SESSION_BUS_ADDRESS"),
            "unix:path=/run/user/1000/velm-dbus-proxy");
  // The invoking user wins over the active seat user.
  EXPECT_EQ(*Environment(std::nullopt, 1500).envs.find("DBUS_SESSION_BUS_ADDRESS"),
            "unix:path=/run/user/1500/velm-dbus-proxy");
  setenv("SUDO_UID", "1600", 1);
  EXPECT_EQ(*Environment(std::nullopt, 1500).envs.find("DBUS_SESSION_BUS_ADDRESS"),
            "unix:path=/run/user/1600/velm-dbus-proxy");
  unsetenv("SUDO_UID");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace velm::test
