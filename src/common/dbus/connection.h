// dbus::Connection: one bus connection (libdbus-1) with exported objects, calls, signals and
// a main loop; the one way the system talks on the bus.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/dbus/value.h"

struct DBusConnection;
struct DBusMessage;
struct DBusWatch;
struct DBusTimeout;

namespace velm::dbus {

// The bus library's own reply timeout.
inline constexpr int DEFAULT_TIMEOUT = -1;

// One received message, read whole.
struct Message {
  enum class Type { method_call, method_return, error, signal, other };
  Type type = Type::other;
  std::string sender, destination, path, interface, member, error_name, signature;
  std::vector<Value> args;
};

class Connection;

// A method call being served: its message and who sent it.
class MethodCall {
 public:
  MethodCall(Connection& connection, Message message)
      : connection_(connection), message_(std::move(message)) {}
  const Message& message() const { return message_; }
  const std::vector<Value>& args() const { return message_.args; }
  // The caller's unique name (":1.42").
  const std::string& sender() const { return message_.sender; }
  // The caller's uid as the bus daemon knows it (GetConnectionUnixUser); asked once per call.
  std::uint32_t sender_uid() const;
  Connection& connection() const { return connection_; }

 private:
  Connection& connection_;
  Message message_;
  mutable std::optional<std::uint32_t> uid_;
};

struct Arg {
  std::string name;
  std::string type;
};

// A handler returns the reply's values; it throws dbus::Error for a named error reply (any
// other exception becomes org.freedesktop.DBus.Error.Failed with its text).
using MethodHandler = std::function<std::vector<Value>(MethodCall&)>;

struct Method {
  std::string name;
  std::vector<Arg> in;
  std::vector<Arg> out;
  MethodHandler handler;
};

struct Signal {
  std::string name;
  std::vector<Arg> args;
};

// A read-only property, served through org.freedesktop.DBus.Properties.
struct Property {
  std::string name;
  std::string type;
  std::function<Value()> getter;
};

using Member = std::variant<Method, Signal, Property>;

// Members in declaration order: introspection lists them in this order.
struct Interface {
  std::string name;
  std::vector<Member> members;
};

struct SignalMatch {
  std::string sender;  // a unique name is checked here too; a well-known name by the bus only
  std::string path;
  std::string interface;
  std::string member;
};

using SignalHandler = std::function<void(const Message&)>;

enum class RequestNameReply { primary_owner = 1, in_queue = 2, exists = 3, already_owner = 4 };

class Connection {
 public:
  // DBUS_SYSTEM_BUS_ADDRESS when it is set, else the system bus socket.
  static std::string system_bus_address();
  // The process's shared system-bus connection; made anew when the address changed or the
  // connection was lost.
  static std::shared_ptr<Connection> system();
  // A connection of its own to a bus at `address`, registered with the bus daemon.
  static std::shared_ptr<Connection> open(const std::string& address);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& address() const { return address_; }
  std::string unique_name() const;
  bool connected() const;
  bool can_pass_fds() const;

  RequestNameReply request_name(const std::string& name, unsigned flags = 0);
  void release_name(const std::string& name);

  // Serves `interfaces` at `path` (with Introspectable and, when there are properties,
  // Properties). A call without an interface reaches a method of that name in any of them.
  void export_object(const std::string& path, std::vector<Interface> interfaces);
  void unexport_object(const std::string& path);
  // The introspection document of an exported path.
  std::string introspect(const std::string& path) const;

  // Sends a signal; when `path` exports a signal of that name, `args` must match its signature.
  void emit_signal(const std::string& path, const std::string& interface, const std::string& member,
                   const std::vector<Value>& args);

  // Blocking method call; an error reply or a timeout throws Error.
  std::vector<Value> call(const std::string& destination, const std::string& path,
                          const std::string& interface, const std::string& method,
                          const std::vector<Value>& args = {}, int timeout_ms = DEFAULT_TIMEOUT);
  // org.freedesktop.DBus.Properties.Get, the variant opened.
  Value get_property(const std::string& destination, const std::string& path,
                     const std::string& interface, const std::string& name,
                     int timeout_ms = DEFAULT_TIMEOUT);
  // The uid of the process behind a bus name.
  std::uint32_t get_connection_unix_user(const std::string& name, int timeout_ms = DEFAULT_TIMEOUT);
  bool name_has_owner(const std::string& name);

  // Handlers run on the thread that runs the main loop.
  int subscribe(const SignalMatch& match, SignalHandler handler);
  void unsubscribe(int id);

  // Serves calls and signals until stop() or the connection is lost.
  void run();
  // One round: waits up to `timeout` for traffic, then dispatches what arrived.
  void iterate(std::chrono::milliseconds timeout);
  // Ends run() from any thread.
  void stop();

 private:
  struct Exported;
  struct Subscription {
    SignalMatch match;
    std::string rule;
    SignalHandler handler;
  };

  Connection(std::string address, DBusConnection* conn);
  void setup_main_loop();
  void wake();
  void dispatch_pending();
  void handle_method_call(Exported& object, DBusMessage* msg);
  void handle_signal(DBusMessage* msg);
  void send(DBusMessage* msg);

  struct Callbacks;  // the libdbus hooks, with libdbus's own types
  friend struct Callbacks;

  std::string address_;
  DBusConnection* conn_;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stop_{false};

  mutable std::mutex loop_mu_;  // watches and timeouts
  std::vector<DBusWatch*> watches_;
  std::map<DBusTimeout*, std::chrono::steady_clock::time_point> timeouts_;

  mutable std::mutex objects_mu_;
  std::map<std::string, std::shared_ptr<Exported>> objects_;
  std::map<int, std::shared_ptr<Subscription>> subscriptions_;
  int next_subscription_ = 1;
};

// Message building and reading, for callers that work on raw libdbus messages.
void append_args(DBusMessage* msg, const std::vector<Value>& args);
std::vector<Value> read_args(DBusMessage* msg);

}  // namespace velm::dbus
