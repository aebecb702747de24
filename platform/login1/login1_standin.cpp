// A login manager for the private test bus: serves org.freedesktop.login1 with the users of a
// JSON file, each with its state and one login session on a display.
//
//   velm-login1-standin USERS.json
//   {"users": [{"uid": 1000, "name": "alice", "state": "active", "display": ":0"}, ...],
//    "fail": ["ListUsers"]}
//
// Per user: "state" (online, active, lingering, ...; absent: reading State fails), "display"
// (default ""), "session_active" (default: state is "active"). "fail" names Manager methods
// that answer an error. Prints "ready" once it owns the name, then serves until killed.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/dbus/connection.h"

namespace {

using velm::dbus::Value;

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";

struct User {
  std::uint32_t uid;
  std::string name;
  std::optional<std::string> state;
  std::string display;
  bool session_active;

  std::string user_path() const { return std::string(kManagerPath) + "/user/_" + id(); }
  std::string session_path() const { return std::string(kManagerPath) + "/session/c" + id(); }
  std::string session_id() const { return "c" + id(); }

 private:
  std::string id() const { return std::to_string(uid); }
};

struct Config {
  std::vector<User> users;
  std::set<std::string> fail;
};

Config read_config(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  const auto doc = nlohmann::json::parse(in);
  Config config;
  std::set<std::uint32_t> uids;
  for (const auto& u : doc.value("users", nlohmann::json::array())) {
    User user{u.at("uid").get<std::uint32_t>(), u.at("name").get<std::string>(), std::nullopt,
              u.value("display", ""), false};
    if (u.contains("state")) user.state = u["state"].get<std::string>();
    user.session_active = u.value("session_active", user.state == "active");
    if (!uids.insert(user.uid).second) throw std::runtime_error("uid listed twice");
    config.users.push_back(std::move(user));
  }
  for (const auto& f : doc.value("fail", nlohmann::json::array())) {
    config.fail.insert(f.get<std::string>());
  }
  return config;
}

void refuse_if_failing(const Config& config, const std::string& method) {
  if (config.fail.count(method)) {
    throw velm::dbus::Error(velm::dbus::ERROR_FAILED, method + " fails as configured");
  }
}

void serve(velm::dbus::Connection& bus, const Config& config) {
  using velm::dbus::Interface;
  using velm::dbus::Method;
  using velm::dbus::ObjectPath;
  using velm::dbus::Property;

  Method list_users{"ListUsers", {}, {{"users", "a(uso)"}}, [&config](auto&) {
                      refuse_if_failing(config, "ListUsers");
                      std::vector<Value> rows;
                      for (const auto& u : config.users) {
                        rows.push_back(Value::structure(
                            {Value(u.uid), Value(u.name), Value(ObjectPath{u.user_path()})}));
                      }
                      return std::vector<Value>{Value::array("(uso)", rows)};
                    }};
  Method list_sessions{
      "ListSessions", {}, {{"sessions", "a(susso)"}}, [&config](auto&) {
        refuse_if_failing(config, "ListSessions");
        std::vector<Value> rows;
        for (const auto& u : config.users) {
          rows.push_back(Value::structure({Value(u.session_id()), Value(u.uid), Value(u.name),
                                           Value("seat0"), Value(ObjectPath{u.session_path()})}));
        }
        return std::vector<Value>{Value::array("(susso)", rows)};
      }};
  bus.export_object(kManagerPath,
                    {Interface{"org.freedesktop.login1.Manager", {list_users, list_sessions}}});

  for (const User& u : config.users) {
    bus.export_object(u.user_path(),
                      {Interface{"org.freedesktop.login1.User",
                                 {Property{"UID", "u", [&u] { return Value(u.uid); }},
                                  Property{"Name", "s", [&u] { return Value(u.name); }},
                                  Property{"State", "s", [&u] {
                                             if (!u.state) {
                                               throw velm::dbus::Error(velm::dbus::ERROR_FAILED,
                                                                       "no state");
                                             }
                                             return Value(*u.state);
                                           }}}}});
    bus.export_object(u.session_path(),
                      {Interface{"org.freedesktop.login1.Session",
                                 {Property{"Id", "s", [&u] { return Value(u.session_id()); }},
                                  Property{"Name", "s", [&u] { return Value(u.name); }},
                                  Property{"Active", "b", [&u] { return Value(u.session_active); }},
                                  Property{"Display", "s", [&u] { return Value(u.display); }}}}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velm-login1-standin USERS.json\n";
    return 2;
  }
  try {
    const Config config = read_config(argv[1]);
    auto bus = velm::dbus::Connection::open(velm::dbus::Connection::system_bus_address());
    if (bus->request_name(kName) != velm::dbus::RequestNameReply::primary_owner) {
      std::cerr << "velm-login1-standin: " << kName << " is owned already\n";
      return 1;
    }
    serve(*bus, config);
    std::cout << "ready" << std::endl;
    bus->run();
  } catch (const std::exception& e) {
    std::cerr << "velm-login1-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
