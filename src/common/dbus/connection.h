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
#include <thread>
#include <variant>
#include <vector>

#include "common/dbus/value.h"

struct DBusConnection;
struct DBusMessage;
struct DBusWatch;
struct DBusTimeout;
struct DBusPendingCall;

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
class Reply;

// A method call being served: its message and who sent it.
class MethodCall {
 public:
  MethodCall(Connection& connection, Message message, DBusMessage* raw = nullptr,
             std::string out_signature = {});
  ~MethodCall();
  MethodCall(const MethodCall&) = delete;
  MethodCall& operator=(const MethodCall&) = delete;

  const Message& message() const { return message_; }
  const std::vector<Value>& args() const { return message_.args; }
  // The caller's unique name (":1.42").
  const std::string& sender() const { return message_.sender; }
  // The caller's uid as the bus daemon knows it (GetConnectionUnixUser); asked once per call.
  std::uint32_t sender_uid() const;
  Connection& connection() const { return connection_; }

  // The handler answers later, from any thread, through the returned reply; what the handler
  // itself returns is then not sent (a handler that throws still gets its error reply).
  std::shared_ptr<Reply> later();
  const std::shared_ptr<Reply>& deferred() const { return deferred_; }

 private:
  Connection& connection_;
  Message message_;
  DBusMessage* raw_;
  std::string out_signature_;
  std::shared_ptr<Reply> deferred_;
  mutable std::optional<std::uint32_t> uid_;
};

// The answer to one method call, given once from any thread. One that is dropped unanswered
// answers org.freedesktop.DBus.Error.Failed, so that no caller waits for ever.
class Reply {
 public:
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Each sends nothing once the call has been answered.
  void send(const std::vector<Value>& values);
  void fail(const std::string& name, const std::string& text);
  // The values that `body` returns, or its exception as the error reply (dbus::Error by its
  // name, anything else as Failed).
  void answer(const std::function<std::vector<Value>()>& body);
  bool answered() const { return answered_; }
  const std::string& member() const { return member_; }

 private:
  friend class MethodCall;
  Reply(std::shared_ptr<Connection> connection, DBusMessage* call, std::string member,
        std::string out_signature);

  std::shared_ptr<Connection> connection_;
  DBusMessage* call_;
  std::string member_;
  std::string out_signature_;
  std::atomic<bool> answered_{false};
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

// The outcome of a call answered later: the reply's values, or what came instead (the error
// reply, org.freedesktop.DBus.Error.NoReply at the timeout, Disconnected when the connection
// is lost first).
struct CallResult {
  std::vector<Value> values;
  std::optional<Error> error;
};
using CallHandler = std::function<void(CallResult)>;

enum class RequestNameReply { primary_owner = 1, in_queue = 2, exists = 3, already_owner = 4 };

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // DBUS_SYSTEM_BUS_ADDRESS when it is set, else the system bus socket.
  static std::string system_bus_address();
  // Whether `address` is a plain socket path that does not exist: nothing could connect there.
  static bool socket_missing(const std::string& address);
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
  // With a `destination` (a bus name) only that client gets it, whatever others listen for.
  void emit_signal(const std::string& path, const std::string& interface, const std::string& member,
                   const std::vector<Value>& args, const std::string& destination = "");

  // Blocking method call; an error reply or a timeout throws Error.
  std::vector<Value> call(const std::string& destination, const std::string& path,
                          const std::string& interface, const std::string& method,
                          const std::vector<Value>& args = {}, int timeout_ms = DEFAULT_TIMEOUT);
  // Sends a method call and returns at once; `done` runs once, later, on the thread that runs
  // the main loop: nothing waits, and that thread reads every reply as it comes. The main loop
  // must run for the answer to arrive. Bad names or values, and a connection already lost,
  // throw Error, and nothing is sent.
  void call_async(const std::string& destination, const std::string& path,
                  const std::string& interface, const std::string& method,
                  const std::vector<Value>& args, int timeout_ms, CallHandler done);
  // org.freedesktop.DBus.Properties.Get, the variant opened.
  Value get_property(const std::string& destination, const std::string& path,
                     const std::string& interface, const std::string& name,
                     int timeout_ms = DEFAULT_TIMEOUT);
  // The uid of the process behind a bus name.
  std::uint32_t get_connection_unix_user(const std::string& name, int timeout_ms = DEFAULT_TIMEOUT);
  // The same answered later, as call_async answers: the values hold the uid alone.
  void get_connection_unix_user(const std::string& name, CallHandler done);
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
  // The reply or error reply to `call`; nothing when the caller asked for none.
  void send_reply(DBusMessage* call, const std::vector<Value>& values);
  void send_error(DBusMessage* call, std::string name, const std::string& text);
  friend class Reply;

  struct Callbacks;  // the libdbus hooks, with libdbus's own types
  friend struct Callbacks;
  struct InFlight;
  // The answer to `flight` has come (in `pending`; none when the connection is lost): its
  // handler runs now on the loop thread, or is handed to it.
  void arrived(const std::shared_ptr<InFlight>& flight, DBusPendingCall* pending);
  void complete(const std::shared_ptr<InFlight>& flight, DBusPendingCall* pending);
  // call() made from a thread other than the one running the loop.
  std::vector<Value> call_through_loop(const std::string& destination, const std::string& path,
                                       const std::string& interface, const std::string& method,
                                       const std::vector<Value>& args, int timeout_ms);
  // Runs `task` on the loop thread, in its next round.
  void post(std::function<void()> task);
  void run_posted();

  std::string address_;
  DBusConnection* conn_;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<std::thread::id> loop_thread_{};
  // run() is serving: a blocking call from another thread then waits for the loop to read its
  // reply, as libdbus must not handle the same timeout on two threads at once.
  std::atomic<bool> loop_running_{false};

  std::mutex flights_mu_;  // calls in flight, and the tasks for the loop thread
  std::map<InFlight*, std::shared_ptr<InFlight>> flights_;
  std::vector<std::function<void()>> posted_;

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
