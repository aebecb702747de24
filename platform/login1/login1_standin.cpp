// A login manager for the private test bus: serves org.freedesktop.login1 with the users of a
// JSON file, each with its state and one login session on a display.
//
//   velm-login1-standin USERS.json
//   {"users": [{"uid": 1000, "name": "alice", "state": "active", "display": ":0"}, ...],
//    "fail": ["ListUsers"]}
//
// Per user: "state" (online, active, lingering, ...; absent: reading State fails), "display"
// (default ""), "session_active" (default: state is "active"). "fail" names Manager methods
// that answer an error.
//
// "sessions": [{"id": "s1", "uid": 1000, "name": "alice", "active": true, "display": ":1"}]
// lists login sessions apart from the users (in place of one per user); a session without
// "active" or "display" fails to read that property. "delay_ms" holds every Manager answer
// back that long. Prints "ready" once it owns the name, then serves until killed.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/dbus/connection.h"

namespace {

using velm::dbus::Value;

// The bus name claimed in main. The interface names in serve are separate literals, so changing
// this constant alone would leave them as they are.
constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";

// One configured user together with the login session derived from it. uid 1000 gives the user
// object .../user/_1000 and the session c1000 at .../session/c1000, so a unique uid is enough to
// keep the object paths apart.
struct User {
  std::uint32_t uid;
  std::string name;
  // Empty means that reading State answers an error, which differs from a state that is an empty
  // string.
  std::optional<std::string> state;
  std::string display;
  bool session_active;

  std::string user_path() const { return std::string(kManagerPath) + "/user/_" + id(); }
  std::string session_path() const { return std::string(kManagerPath) + "/session/c" + id(); }
  std::string session_id() const { return "c" + id(); }

 private:
  std::string id() const { return std::to_string(uid); }
};

// A session listed on its own, with no need for a matching User. The id goes into the object path
// unescaped, so it may hold only letters, digits and underscores, as D-Bus demands of a path
// element: "s1" works, "my-session" does not.
struct Session {
  std::string id;
  std::uint32_t uid;
  std::string name;
  std::optional<bool> active;
  std::optional<std::string> display;

  std::string path() const { return std::string(kManagerPath) + "/session/" + id; }
};

// Everything read from the JSON file. The handlers that serve registers keep references into it,
// so it must neither change nor go away while the bus runs.
struct Config {
  std::vector<User> users;
  std::set<std::string> fail;
  // Empty means one session is derived per user; an engaged but empty list means ListSessions
  // answers with no rows.
  std::optional<std::vector<Session>> sessions;
  int delay_ms = 0;
};

// Throws on an unreadable file, malformed JSON, a missing "uid", "name" or session "id", or a
// value of the wrong type. main reports these and exits with 1, so no half-read configuration is
// served.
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
    // Comparing an empty optional with "active" gives false, so a user without a state gets an
    // inactive session by default. "online" gives false too, and an explicit "session_active"
    // overrides either result.
    user.session_active = u.value("session_active", user.state == "active");
    // Two users with the same uid would claim the same object paths.
    if (!uids.insert(user.uid).second) throw std::runtime_error("uid listed twice");
    config.users.push_back(std::move(user));
  }
  for (const auto& f : doc.value("fail", nlohmann::json::array())) {
    config.fail.insert(f.get<std::string>());
  }
  if (doc.contains("sessions")) {
    // Engaged before the loop so that "sessions": [] still counts as given and switches off the
    // per-user sessions.
    config.sessions.emplace();
    for (const auto& j : doc["sessions"]) {
      // The type of the default decides the type that is read: 1000u keeps uid unsigned.
      Session session{j.at("id").get<std::string>(), j.value("uid", 1000u),
                      j.value("name", std::string("user")), std::nullopt, std::nullopt};
      if (j.contains("active")) session.active = j["active"].get<bool>();
      if (j.contains("display")) session.display = j["display"].get<std::string>();
      config.sessions->push_back(std::move(session));
    }
  }
  config.delay_ms = doc.value("delay_ms", 0);
  return config;
}

// Called first in each Manager handler. The delay comes before the check, so a configured failure
// arrives late as well. Property reads do not pass through here, so neither "delay_ms" nor "fail"
// affects them.
void refuse_if_failing(const Config& config, const std::string& method) {
  if (config.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(config.delay_ms));
  if (config.fail.count(method)) {
    throw velm::dbus::Error(velm::dbus::ERROR_FAILED, method + " fails as configured");
  }
}

// Only registers the objects and returns; the lambdas run later, when calls come in. They hold
// references to config and its elements, so config must outlive the connection's use.
void serve(velm::dbus::Connection& bus, const Config& config) {
  using velm::dbus::Interface;
  using velm::dbus::Method;
  using velm::dbus::ObjectPath;
  using velm::dbus::Property;

  Method list_users{"ListUsers", {}, {{"users", "a(uso)"}}, [&config](auto&) {
                      refuse_if_failing(config, "ListUsers");
                      std::vector<Value> rows;
                      for (const auto& u : config.users) {
                        // Each row follows the signature (uso), for example 1000, "alice",
                        // /org/freedesktop/login1/user/_1000. The order and types must match what
                        // the method declares above.
                        rows.push_back(Value::structure(
                            {Value(u.uid), Value(u.name), Value(ObjectPath{u.user_path()})}));
                      }
                      // The element type is given explicitly because an empty list has no row to
                      // take it from.
                      return std::vector<Value>{Value::array("(uso)", rows)};
                    }};
  Method list_sessions{
      "ListSessions", {}, {{"sessions", "a(susso)"}}, [&config](auto&) {
        refuse_if_failing(config, "ListSessions");
        std::vector<Value> rows;
        // Configured sessions replace the derived ones completely; the two kinds are never mixed
        // in one answer.
        if (config.sessions) {
          for (const auto& s : *config.sessions) {
            rows.push_back(Value::structure({Value(s.id), Value(s.uid), Value(s.name),
                                             Value("seat0"), Value(ObjectPath{s.path()})}));
          }
          return std::vector<Value>{Value::array("(susso)", rows)};
        }
        for (const auto& u : config.users) {
          rows.push_back(Value::structure({Value(u.session_id()), Value(u.uid), Value(u.name),
                                           Value("seat0"), Value(ObjectPath{u.session_path()})}));
        }
        return std::vector<Value>{Value::array("(susso)", rows)};
      }};
  bus.export_object(kManagerPath,
                    {Interface{"org.freedesktop.login1.Manager", {list_users, list_sessions}}});

  // Builds the error and leaves the throw to the caller. The property lambdas capture it by value
  // because they outlive this function, and a reference to it would dangle.
  auto unreadable = [](const char* what) {
    return velm::dbus::Error(velm::dbus::ERROR_FAILED, std::string(what) + " cannot be read");
  };
  // A named const vector makes both branches of the conditional below the same kind of lvalue, so
  // the loop runs over config's own elements. With a temporary in its place the list would be
  // copied, and the captured &s would dangle after the loop.
  const std::vector<Session> no_sessions;
  for (const Session& s : config.sessions ? *config.sessions : no_sessions) {
    bus.export_object(s.path(), {Interface{"org.freedesktop.login1.Session",
                                           {Property{"Id", "s", [&s] { return Value(s.id); }},
                                            Property{"Name", "s", [&s] { return Value(s.name); }},
                                            Property{"Active", "b",
                                                     [&s, unreadable] {
                                                       if (!s.active) throw unreadable("Active");
                                                       return Value(*s.active);
                                                     }},
                                            Property{"Display", "s", [&s, unreadable] {
                                                       if (!s.display) throw unreadable("Display");
                                                       return Value(*s.display);
                                                     }}}}});
  }
  // This runs with or without configured sessions. When "sessions" is given, the c<uid> objects
  // can still be reached by path, though ListSessions does not name them.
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
    // Being queued behind another owner is not enough: clients would go on talking to that owner,
    // so anything but primary ownership ends the program.
    if (bus->request_name(kName) != velm::dbus::RequestNameReply::primary_owner) {
      std::cerr << "velm-login1-standin: " << kName << " is owned already\n";
      return 1;
    }
    serve(*bus, config);
    // endl flushes. With stdout on a pipe the word would otherwise stay in the buffer while run()
    // blocks, and a test waiting for it would hang.
    std::cout << "ready" << std::endl;
    bus->run();
  } catch (const std::exception& e) {
    std::cerr << "velm-login1-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
