/*
 * Wraps a private libdbus connection: it exports objects, makes calls, sends and receives signals,
 * and runs a poll loop. open() connects, registers and hooks libdbus's watches and timeouts to
 * this object; iterate() then polls them and dispatches. An incoming call goes from
 * Callbacks::message to handle_method_call, which answers at once or leaves the answer to a Reply.
 * An outgoing asynchronous call is an InFlight entry that arrived() and complete() finish on the
 * loop thread. Three locks divide the shared state: objects_mu_ for objects and subscriptions,
 * flights_mu_ for calls and posted tasks, loop_mu_ for watches and timeouts. Handlers run with
 * none of them held.
 */
#include "common/dbus/connection.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>
#include <system_error>

namespace velm::dbus {
namespace {

constexpr const char* INTROSPECTABLE = "org.freedesktop.DBus.Introspectable";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr const char* BUS_NAME = "org.freedesktop.DBus";
constexpr const char* BUS_PATH = "/org/freedesktop/DBus";

constexpr std::string_view kUnixPath = "unix:path=";

// A plain socket address whose file is not there reaches no bus: refused with the bus library's
// own error, without loading the library (a host without a system bus, the test sandbox).
void refuse_missing_socket(const std::string& address) {
  if (!Connection::socket_missing(address)) return;
  throw Error("org.freedesktop.DBus.Error.FileNotFound", "Failed to connect to socket " +
                                                             address.substr(kUnixPath.size()) +
                                                             ": No such file or directory");
}

// libdbus keeps its locks off until threads are initialised, and this connection is used from the
// loop thread and from callers at once. open() therefore runs this before it creates a connection.
void init_threads() {
  static std::once_flag once;
  std::call_once(once, [] { dbus_threads_init_default(); });
}

// Owns a DBusError and turns a set one into our Error.
struct ErrorBox {
  DBusError err;
  ErrorBox() { dbus_error_init(&err); }
  ~ErrorBox() { dbus_error_free(&err); }
  // Does nothing while no error is set, so callers can run it straight after a libdbus call. The
  // texts are copied into the exception before the destructor frees them.
  void check() {
    if (dbus_error_is_set(&err)) {
      throw Error(err.name ? err.name : ERROR_FAILED, err.message ? err.message : "bus error");
    }
  }
};

// Takes over one reference and drops it at the end of the scope, also when something throws. The
// libdbus constructors return null when memory runs out, which is why null becomes bad_alloc here.
struct MessagePtr {
  DBusMessage* msg;
  explicit MessagePtr(DBusMessage* m) : msg(m) {
    if (!msg) throw std::bad_alloc();
  }
  ~MessagePtr() { dbus_message_unref(msg); }
  MessagePtr(const MessagePtr&) = delete;
  MessagePtr& operator=(const MessagePtr&) = delete;
};

// The offending name passes through bus_text because this error text may itself be sent over the
// bus as an error reply.
void check_name(bool ok, const char* what, const std::string& name) {
  if (!ok) throw Error(ERROR_INVALID_ARGS, std::string("invalid ") + what + ": " + bus_text(name));
}

void check_path(const std::string& path) {
  check_name(dbus_validate_path(path.c_str(), nullptr), "object path", path);
}

void check_interface(const std::string& name) {
  check_name(dbus_validate_interface(name.c_str(), nullptr), "interface name", name);
}

void check_member(const std::string& name) {
  check_name(dbus_validate_member(name.c_str(), nullptr), "member name", name);
}

// Accepts unique names such as ":1.42" as well as well-known ones such as "org.example.App".
void check_bus_name(const std::string& name) {
  check_name(dbus_validate_bus_name(name.c_str(), nullptr), "bus name", name);
}

// Everything libdbus would refuse (and abort on) is refused here first, with an exception.
void check_value(const Value& v) {
  if (!v.valid()) throw Error(ERROR_INVALID_ARGS, "a value without a type");
  // A dict entry stands only inside an array, whose signature is checked whole.
  if (v.type() != '{' && !dbus_signature_validate_single(v.signature().c_str(), nullptr)) {
    throw Error(ERROR_INVALID_ARGS, "invalid signature " + v.signature());
  }
  // Plain numbers need no more checks, and strings are left to append_value, which repairs them.
  // Paths, signatures and descriptors cannot be repaired, so a bad one is refused.
  switch (v.type()) {
    case 'o':
      check_path(v.as_string());
      break;
    case 'g':
      if (!dbus_signature_validate(v.as_string().c_str(), nullptr)) {
        throw Error(ERROR_INVALID_ARGS, "invalid signature text " + bus_text(v.as_string()));
      }
      break;
    case 'h':
      if (!v.fd() || v.as_fd() < 0) throw Error(ERROR_INVALID_ARGS, "no file descriptor");
      break;
    case 'a':
    case '(':
    case '{':
    case 'v':
      // Containers are checked down to their innermost value, so a bad path inside a variant
      // inside an array is found before anything is appended.
      for (const auto& item : v.items()) check_value(item);
      break;
    default:
      break;
  }
}

// libdbus wants the address of the value, and for text the address of the char pointer. Taking
// `value` by copy gives both cases a variable to point at. The append fails when memory runs out.
template <typename T>
void append_basic(DBusMessageIter* it, int type, T value) {
  if (!dbus_message_iter_append_basic(it, type, &value)) throw std::bad_alloc();
}

// Basic types are appended in the first switch and return there. Containers fall through to the
// second, which opens a sub-iterator, appends each item by recursion and closes it. The values
// must have passed check_value, as append_args sees to.
void append_value(DBusMessageIter* it, const Value& v) {
  // Strings are repaired first; the buffer must outlive the append.
  const std::string text = v.type() == 's' ? bus_text(v.as_string()) : std::string();
  switch (v.type()) {
    // clang-format off
    case 'y': return append_basic<unsigned char>(it, DBUS_TYPE_BYTE, v.as_byte());
    // dbus_bool_t is 32 bits wide, so the bool is widened first: libdbus reads four bytes at the
    // address it gets.
    case 'b': return append_basic<dbus_bool_t>(it, DBUS_TYPE_BOOLEAN, v.as_bool());
    // 16-bit values are read through the 32-bit accessors and narrowed here to the width that
    // libdbus reads.
    case 'n': return append_basic<dbus_int16_t>(it, DBUS_TYPE_INT16, v.as_int32());
    case 'q': return append_basic<dbus_uint16_t>(it, DBUS_TYPE_UINT16, v.as_uint32());
    case 'i': return append_basic<dbus_int32_t>(it, DBUS_TYPE_INT32, v.as_int32());
    case 'u': return append_basic<dbus_uint32_t>(it, DBUS_TYPE_UINT32, v.as_uint32());
    case 'x': return append_basic<dbus_int64_t>(it, DBUS_TYPE_INT64, v.as_int64());
    case 't': return append_basic<dbus_uint64_t>(it, DBUS_TYPE_UINT64, v.as_uint64());
    case 'd': return append_basic<double>(it, DBUS_TYPE_DOUBLE, v.as_double());
    case 's': return append_basic(it, DBUS_TYPE_STRING, text.c_str());
    case 'o': return append_basic(it, DBUS_TYPE_OBJECT_PATH, v.as_string().c_str());
    case 'g': return append_basic(it, DBUS_TYPE_SIGNATURE, v.as_string().c_str());
    case 'h': return append_basic<int>(it, DBUS_TYPE_UNIX_FD, v.as_fd());  // libdbus dups it
    // clang-format on
    default:
      break;
  }
  // libdbus wants the content's signature for arrays and variants, and null for structs and dict
  // entries. An array "a{sv}" gives "{sv}", a variant that holds an int32 gives "i", and a struct
  // leaves `contained` empty, which is passed as null.
  int type = DBUS_TYPE_INVALID;
  std::string contained;
  switch (v.type()) {
    case 'a':
      type = DBUS_TYPE_ARRAY;
      contained = v.signature().substr(1);
      break;
    case '(':
      type = DBUS_TYPE_STRUCT;
      break;
    case '{':
      type = DBUS_TYPE_DICT_ENTRY;
      break;
    case 'v':
      type = DBUS_TYPE_VARIANT;
      contained = v.inner().signature();
      break;
    default:
      throw Error(ERROR_INVALID_ARGS, "unsupported type " + v.signature());
  }
  DBusMessageIter sub;
  if (!dbus_message_iter_open_container(it, type, contained.empty() ? nullptr : contained.c_str(),
                                        &sub)) {
    throw std::bad_alloc();
  }
  for (const auto& item : v.items()) append_value(&sub, item);
  if (!dbus_message_iter_close_container(it, &sub)) throw std::bad_alloc();
}

// Builds the value under the iterator without moving it; the caller steps on. Basic types return
// from the first switch. For containers the children are collected by recursion and then wrapped
// according to the type.
Value read_value(DBusMessageIter* it) {
  DBusBasicValue b;
  const int type = dbus_message_iter_get_arg_type(it);
  // Fetching a basic value from a container is a misuse of libdbus, so `b` is filled for basic
  // types alone.
  if (dbus_type_is_basic(type)) dbus_message_iter_get_basic(it, &b);
  switch (type) {
    // clang-format off
    case DBUS_TYPE_BYTE: return Value::byte(b.byt);
    case DBUS_TYPE_BOOLEAN: return Value(b.bool_val != 0);
    case DBUS_TYPE_INT16: return Value::int16(b.i16);
    case DBUS_TYPE_UINT16: return Value::uint16(b.u16);
    case DBUS_TYPE_INT32: return Value(std::int32_t{b.i32});
    case DBUS_TYPE_UINT32: return Value(std::uint32_t{b.u32});
    case DBUS_TYPE_INT64: return Value(std::int64_t{b.i64});
    case DBUS_TYPE_UINT64: return Value(std::uint64_t{b.u64});
    case DBUS_TYPE_DOUBLE: return Value(b.dbl);
    case DBUS_TYPE_STRING: return Value(std::string(b.str));
    case DBUS_TYPE_OBJECT_PATH: return Value(ObjectPath{b.str});
    case DBUS_TYPE_SIGNATURE: return Value(Signature{b.str});
    // libdbus hands out a fresh duplicate; the value owns it from here on.
    case DBUS_TYPE_UNIX_FD: return Value::unix_fd(std::make_shared<UnixFd>(b.fd));
    // clang-format on
    default:
      break;
  }
  std::vector<Value> items;
  DBusMessageIter sub;
  dbus_message_iter_recurse(it, &sub);
  while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
    items.push_back(read_value(&sub));
    dbus_message_iter_next(&sub);
  }
  switch (type) {
    case DBUS_TYPE_ARRAY: {
      char* sig = dbus_message_iter_get_signature(it);
      // The element type comes from the signature rather than from the items, so an empty array
      // keeps its type: "a{sv}" gives "{sv}" even without entries. The signature string is
      // allocated by libdbus and must be freed with dbus_free.
      std::string element = sig ? std::string(sig).substr(1) : std::string();
      dbus_free(sig);
      return Value::array(element, std::move(items));
    }
    case DBUS_TYPE_STRUCT:
      return Value::structure(std::move(items));
    case DBUS_TYPE_DICT_ENTRY:
      // The size is checked before items[0] and items[1] are moved out.
      if (items.size() != 2) throw Error(ERROR_INVALID_ARGS, "malformed dict entry");
      return Value::dict_entry(std::move(items[0]), std::move(items[1]));
    case DBUS_TYPE_VARIANT:
      if (items.size() != 1) throw Error(ERROR_INVALID_ARGS, "malformed variant");
      return Value::variant(std::move(items[0]));
    default:
      throw Error(ERROR_INVALID_ARGS, "unsupported type in message");
  }
}

std::string text_or_empty(const char* s) { return s ? s : ""; }

// Copies the headers and arguments out of the libdbus message, so the result stays usable after
// `msg` is released. Headers that a message kind does not carry, such as the error name of a
// signal, become empty strings.
Message read_message(DBusMessage* msg) {
  Message m;
  switch (dbus_message_get_type(msg)) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL:
      m.type = Message::Type::method_call;
      break;
    case DBUS_MESSAGE_TYPE_METHOD_RETURN:
      m.type = Message::Type::method_return;
      break;
    case DBUS_MESSAGE_TYPE_ERROR:
      m.type = Message::Type::error;
      break;
    case DBUS_MESSAGE_TYPE_SIGNAL:
      m.type = Message::Type::signal;
      break;
    default:
      break;
  }
  m.sender = text_or_empty(dbus_message_get_sender(msg));
  m.destination = text_or_empty(dbus_message_get_destination(msg));
  m.path = text_or_empty(dbus_message_get_path(msg));
  m.interface = text_or_empty(dbus_message_get_interface(msg));
  m.member = text_or_empty(dbus_message_get_member(msg));
  m.error_name = text_or_empty(dbus_message_get_error_name(msg));
  m.signature = text_or_empty(dbus_message_get_signature(msg));
  m.args = read_args(msg);
  return m;
}

// Joins the declared types into the form the bus uses: arguments of types "s" and "a{sv}" give
// "sa{sv}". The result is compared with the signature of actual values to catch a mismatch.
std::string signature_of(const std::vector<Arg>& args) {
  std::string out;
  for (const auto& a : args) out += a.type;
  return out;
}

// Covers what matters in element text and in attributes in double quotes, the one quoting style
// the introspection XML here uses. An apostrophe can therefore stay as it is.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// `direction` is null for signals, whose arguments carry no direction attribute. An argument
// without a name is listed by its type alone.
void xml_args(std::string& out, const std::vector<Arg>& args, const char* direction) {
  for (const auto& a : args) {
    out += "      <arg";
    if (!a.name.empty()) out += " name=\"" + xml_escape(a.name) + "\"";
    out += " type=\"" + xml_escape(a.type) + "\"";
    if (direction) out += std::string(" direction=\"") + direction + "\"";
    out += "/>\n";
  }
}

void xml_member(std::string& out, const Member& member) {
  if (const auto* m = std::get_if<Method>(&member)) {
    out += "    <method name=\"" + xml_escape(m->name) + "\">\n";
    xml_args(out, m->in, "in");
    xml_args(out, m->out, "out");
    out += "    </method>\n";
  } else if (const auto* s = std::get_if<Signal>(&member)) {
    out += "    <signal name=\"" + xml_escape(s->name) + "\">\n";
    xml_args(out, s->args, nullptr);
    out += "    </signal>\n";
  } else if (const auto* p = std::get_if<Property>(&member)) {
    out += "    <property name=\"" + xml_escape(p->name) + "\" type=\"" + xml_escape(p->type) +
           "\" access=\"read\"/>\n";
  }
}

void xml_interface(std::string& out, const Interface& iface) {
  out += "  <interface name=\"" + xml_escape(iface.name) + "\">\n";
  for (const auto& m : iface.members) xml_member(out, m);
  out += "  </interface>\n";
}

// This and the next constant serve introspect() as descriptions. Their handlers are null because
// handle_method_call answers both interfaces itself, before it would look for a handler.
const Interface INTROSPECTABLE_INTERFACE{INTROSPECTABLE,
                                         {Method{"Introspect", {}, {{"xml_data", "s"}}, nullptr}}};
const Interface PROPERTIES_INTERFACE{
    PROPERTIES,
    {Method{"Get", {{"interface_name", "s"}, {"property_name", "s"}}, {{"value", "v"}}, nullptr},
     Method{"GetAll", {{"interface_name", "s"}}, {{"properties", "a{sv}"}}, nullptr},
     Method{
         "Set", {{"interface_name", "s"}, {"property_name", "s"}, {"value", "v"}}, {}, nullptr}}};

// Matches the kind of member as well as the name, so a signal and a method may share one. The
// pointer leads into `iface` and is valid as long as that is.
template <typename T>
const T* find_member(const Interface& iface, const std::string& name) {
  for (const auto& m : iface.members) {
    if (const auto* t = std::get_if<T>(&m); t && t->name == name) return t;
  }
  return nullptr;
}

}  // namespace

// The C entry points that libdbus calls. `data` is the Connection in each of them, as registered
// by setup_main_loop and export_object.
struct Connection::Callbacks {
  static DBusHandlerResult message(DBusConnection*, DBusMessage* msg, void* data);
  static DBusHandlerResult filter(DBusConnection*, DBusMessage* msg, void* data);
  static dbus_bool_t add_watch(DBusWatch* w, void* data);
  static void remove_watch(DBusWatch* w, void* data);
  static void toggle_watch(DBusWatch* w, void* data);
  static dbus_bool_t add_timeout(DBusTimeout* t, void* data);
  static void remove_timeout(DBusTimeout* t, void* data);
  static void toggle_timeout(DBusTimeout* t, void* data);
};

// What one path offers. It is held by shared_ptr: users copy the pointer under objects_mu_ and
// then work without the lock, so unexport_object can drop the map entry while a call is still
// being handled.
struct Connection::Exported {
  std::string path;
  std::vector<Interface> interfaces;

  // Decides whether introspect() lists the Properties interface for this object.
  bool has_properties() const {
    for (const auto& i : interfaces) {
      for (const auto& m : i.members) {
        if (std::holds_alternative<Property>(m)) return true;
      }
    }
    return false;
  }
  const Interface* find_interface(const std::string& name) const {
    for (const auto& i : interfaces) {
      if (i.name == name) return &i;
    }
    return nullptr;
  }
  // An empty interface name searches every interface, in order.
  template <typename T>
  const T* find(const std::string& iface, const std::string& name) const {
    for (const auto& i : interfaces) {
      if (!iface.empty() && i.name != iface) continue;
      if (const T* t = find_member<T>(i, name)) return t;
    }
    return nullptr;
  }
};

// Takes its own reference on the raw message, which must stay alive until a deferred Reply has
// been made from it. `raw` may be null; later() then refuses.
MethodCall::MethodCall(Connection& connection, Message message, DBusMessage* raw,
                       std::string out_signature)
    : connection_(connection),
      message_(std::move(message)),
      raw_(raw ? dbus_message_ref(raw) : nullptr),
      out_signature_(std::move(out_signature)) {}

MethodCall::~MethodCall() {
  if (raw_) dbus_message_unref(raw_);
}

std::shared_ptr<Reply> MethodCall::later() {
  if (!raw_) throw Error(ERROR_FAILED, "this call cannot be answered later");
  // Repeated calls return the same Reply, so one call has a single answered_ flag and cannot be
  // answered twice through two objects.
  if (!deferred_) {
    deferred_.reset(
        new Reply(connection_.shared_from_this(), raw_, message_.member, out_signature_));
  }
  return deferred_;
}

// Holds the connection and its own reference on the call message, so it can answer after the
// MethodCall is gone, from whichever thread finishes the work.
Reply::Reply(std::shared_ptr<Connection> connection, DBusMessage* call, std::string member,
             std::string out_signature)
    : connection_(std::move(connection)),
      call_(dbus_message_ref(call)),
      member_(std::move(member)),
      out_signature_(std::move(out_signature)) {}

// A Reply dropped without an answer sends an error, so the caller need not wait for its timeout.
// When an answer was given before, fail() returns at once.
Reply::~Reply() {
  try {
    fail(ERROR_FAILED, member_ + " was not answered");
  } catch (...) {
    // The connection is gone: nobody is left to tell.
  }
  dbus_message_unref(call_);
}

// Checks the values against the declared output signature first. With "s" declared and an int32
// given, the caller receives an error instead, and that error uses up the one answer.
void Reply::send(const std::vector<Value>& values) {
  if (signature_of(values) != out_signature_) {
    fail(ERROR_FAILED, member_ + " answered with the wrong types");
    return;
  }
  // The exchange lets the first of several competing answers through and drops the others
  // silently. The flag is set before the sending, so the call counts as answered even if the
  // sending throws.
  if (answered_.exchange(true)) return;
  connection_->send_reply(call_, values);
}

void Reply::fail(const std::string& name, const std::string& text) {
  if (answered_.exchange(true)) return;
  connection_->send_error(call_, name, text);
}

// Runs `body` and turns whatever it throws into an error reply; an Error keeps its own bus error
// name. send() stands outside the try block, so a failure to send reaches the caller of answer()
// and is not taken for a failure of the body.
void Reply::answer(const std::function<std::vector<Value>()>& body) {
  std::vector<Value> values;
  try {
    values = body();
  } catch (const Error& e) {
    return fail(e.name(), e.what());
  } catch (const std::exception& e) {
    return fail(ERROR_FAILED, e.what());
  } catch (...) {
    return fail(ERROR_FAILED, "unknown failure");
  }
  send(values);
}

// Asks the bus daemon on first use and waits for its answer, then keeps the uid for later calls. A
// failed query throws and stores nothing, so the next call asks again.
std::uint32_t MethodCall::sender_uid() const {
  if (!uid_) uid_ = connection_.get_connection_unix_user(message_.sender);
  return *uid_;
}

// All values are checked before the first is appended, so a refused value leaves the message as it
// was.
void append_args(DBusMessage* msg, const std::vector<Value>& args) {
  for (const auto& v : args) check_value(v);
  DBusMessageIter it;
  dbus_message_iter_init_append(msg, &it);
  for (const auto& v : args) append_value(&it, v);
}

std::vector<Value> read_args(DBusMessage* msg) {
  std::vector<Value> out;
  DBusMessageIter it;
  // The init call returns false for a message without arguments, which gives an empty list.
  if (!dbus_message_iter_init(msg, &it)) return out;
  while (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INVALID) {
    out.push_back(read_value(&it));
    dbus_message_iter_next(&it);
  }
  return out;
}

std::string Connection::system_bus_address() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (env && *env) return env;
  return "unix:path=/run/dbus/system_bus_socket";
}

bool Connection::socket_missing(const std::string& address) {
  // A comma starts further options, a semicolon a second address, and a percent sign an escaped
  // byte. None of these is parsed here, so such an address counts as not missing and libdbus
  // judges it.
  if (!address.starts_with(kUnixPath) || address.find_first_of(",;%") != std::string::npos) {
    return false;
  }
  struct stat st;
  // ENOENT alone means missing. Other failures, such as a directory that may not be searched, are
  // left for the connection attempt to report.
  return ::stat(address.substr(kUnixPath.size()).c_str(), &st) != 0 && errno == ENOENT;
}

// Shares one connection across the process. A new one is opened when there is none, when the old
// one is lost, or when the address has changed; holders of the old one keep it. The lock is held
// while opening, so simultaneous first callers get the same connection. If open() throws, the
// stored one stays in place.
std::shared_ptr<Connection> Connection::system() {
  static std::mutex mu;
  static std::shared_ptr<Connection> shared;
  std::lock_guard lock(mu);
  const std::string address = system_bus_address();
  if (!shared || !shared->connected() || shared->address() != address) shared = open(address);
  return shared;
}

std::shared_ptr<Connection> Connection::open(const std::string& address) {
  refuse_missing_socket(address);
  init_threads();
  ErrorBox e;
  DBusConnection* conn = dbus_connection_open_private(address.c_str(), &e.err);
  e.check();
  if (!conn) throw Error(ERROR_FAILED, "cannot connect to " + address);
  // With exit-on-disconnect on, libdbus would end the whole process when the bus goes away. Here a
  // lost connection shows in connected() instead, and run() returns.
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  if (!dbus_bus_register(conn, &e.err)) {
    // A private connection must be closed before its last reference is dropped. The error is
    // checked after that because the check throws.
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    e.check();
    throw Error(ERROR_FAILED, "cannot register with the bus at " + address);
  }
  // From here the Connection owns `conn`, so a throw in setup_main_loop releases it through the
  // destructor.
  std::shared_ptr<Connection> c(new Connection(address, conn));
  c->setup_main_loop();
  return c;
}

Connection::Connection(std::string address, DBusConnection* conn)
    : address_(std::move(address)), conn_(conn) {}

// The order matters. The connection is closed while its callbacks are still set, and then they are
// taken away. Closing and resetting can call remove_watch, which writes to the wake pipe, so the
// pipe goes last.
Connection::~Connection() {
  dbus_connection_remove_filter(conn_, Callbacks::filter, this);
  for (const auto& [path, object] : objects_) {
    dbus_connection_unregister_object_path(conn_, path.c_str());
  }
  dbus_connection_close(conn_);
  dbus_connection_set_watch_functions(conn_, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_set_timeout_functions(conn_, nullptr, nullptr, nullptr, nullptr, nullptr);
  dbus_connection_set_wakeup_main_function(conn_, nullptr, nullptr, nullptr);
  dbus_connection_set_dispatch_status_function(conn_, nullptr, nullptr, nullptr);
  dbus_connection_unref(conn_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void Connection::setup_main_loop() {
  // The pipe must exist before the watch functions are set: libdbus reports its present watches at
  // once, and add_watch calls wake(). Both ends are non-blocking, so that a full pipe does not
  // stall wake() and iterate() can read until the pipe is empty.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  if (!dbus_connection_set_watch_functions(conn_, Callbacks::add_watch, Callbacks::remove_watch,
                                           Callbacks::toggle_watch, this, nullptr) ||
      !dbus_connection_set_timeout_functions(conn_, Callbacks::add_timeout,
                                             Callbacks::remove_timeout, Callbacks::toggle_timeout,
                                             this, nullptr) ||
      !dbus_connection_add_filter(conn_, Callbacks::filter, this, nullptr)) {
    throw std::bad_alloc();
  }
  // libdbus calls this when a thread queues work for the loop, for instance an outgoing message,
  // while the loop may be asleep in poll.
  dbus_connection_set_wakeup_main_function(
      conn_, [](void* self) { static_cast<Connection*>(self)->wake(); }, this, nullptr);
  dbus_connection_set_dispatch_status_function(
      conn_,
      [](DBusConnection*, DBusDispatchStatus status, void* self) {
        // Messages that libdbus has already read no longer make the socket readable, so poll would
        // sleep on them without this wake-up.
        if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<Connection*>(self)->wake();
      },
      this, nullptr);
}

std::string Connection::unique_name() const {
  return text_or_empty(dbus_bus_get_unique_name(conn_));
}

bool Connection::connected() const { return dbus_connection_get_is_connected(conn_); }

bool Connection::can_pass_fds() const {
  return dbus_connection_can_send_type(conn_, DBUS_TYPE_UNIX_FD);
}

RequestNameReply Connection::request_name(const std::string& name, unsigned flags) {
  check_bus_name(name);
  ErrorBox e;
  int reply = dbus_bus_request_name(conn_, name.c_str(), flags, &e.err);
  e.check();
  // The check keeps the cast within the four answers the bus can give to a name request.
  if (reply < 1 || reply > 4) throw Error(ERROR_FAILED, "cannot request the name " + name);
  return static_cast<RequestNameReply>(reply);
}

void Connection::release_name(const std::string& name) {
  check_bus_name(name);
  ErrorBox e;
  dbus_bus_release_name(conn_, name.c_str(), &e.err);
  e.check();
}

// Checks every name before anything is registered, so a refused interface leaves nothing behind.
// One path takes one object; a second export at the same path throws until the first is removed.
void Connection::export_object(const std::string& path, std::vector<Interface> interfaces) {
  check_path(path);
  for (const auto& i : interfaces) {
    check_interface(i.name);
    for (const auto& m : i.members) {
      std::visit([](const auto& member) { check_member(member.name); }, m);
    }
  }
  auto object = std::make_shared<Exported>(Exported{path, std::move(interfaces)});
  std::lock_guard lock(objects_mu_);
  if (objects_.count(path)) throw Error(ERROR_FAILED, "an object is already exported at " + path);
  static const DBusObjectPathVTable vtable = {
      nullptr, Callbacks::message, nullptr, nullptr, nullptr, nullptr};
  ErrorBox e;
  // objects_mu_ is held from the duplicate check until the object is stored. A call that arrives
  // as soon as libdbus knows the path waits for the lock in Callbacks::message and then finds the
  // object.
  if (!dbus_connection_try_register_object_path(conn_, path.c_str(), &vtable, this, &e.err)) {
    e.check();
    throw std::bad_alloc();
  }
  objects_[path] = std::move(object);
}

// Calls being handled keep their own pointer to the object and run to their end. An unknown path
// is ignored.
void Connection::unexport_object(const std::string& path) {
  std::lock_guard lock(objects_mu_);
  if (objects_.erase(path)) dbus_connection_unregister_object_path(conn_, path.c_str());
}

std::string Connection::introspect(const std::string& path) const {
  std::shared_ptr<Exported> object;
  {
    std::lock_guard lock(objects_mu_);
    auto it = objects_.find(path);
    if (it == objects_.end()) throw Error("org.freedesktop.DBus.Error.UnknownObject", path);
    object = it->second;
  }
  std::string out =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";
  out += "<node name=\"" + xml_escape(path) + "\">\n";
  xml_interface(out, INTROSPECTABLE_INTERFACE);
  if (object->has_properties()) xml_interface(out, PROPERTIES_INTERFACE);
  for (const auto& i : object->interfaces) xml_interface(out, i);
  char** children = nullptr;
  // libdbus returns the names one level below `path`: with "/velm" and "/velm/a" exported,
  // introspecting "/velm" lists "a". The array belongs to the caller and is freed here.
  if (dbus_connection_list_registered(conn_, path.c_str(), &children) && children) {
    for (char** c = children; *c; ++c) out += "  <node name=\"" + xml_escape(*c) + "\"/>\n";
    dbus_free_string_array(children);
  }
  out += "</node>\n";
  return out;
}

// Queues the message and blocks until the outgoing queue is written. The queue takes its own
// reference, so the caller still releases its own.
void Connection::send(DBusMessage* msg) {
  if (!dbus_connection_send(conn_, msg, nullptr)) throw std::bad_alloc();
  dbus_connection_flush(conn_);
}

void Connection::emit_signal(const std::string& path, const std::string& interface,
                             const std::string& member, const std::vector<Value>& args,
                             const std::string& destination) {
  check_path(path);
  check_interface(interface);
  check_member(member);
  if (!destination.empty()) check_bus_name(destination);
  std::shared_ptr<Exported> object;
  {
    std::lock_guard lock(objects_mu_);
    if (auto it = objects_.find(path); it != objects_.end()) object = it->second;
  }
  // A signal declared on an exported object must match its declared types. One that is not
  // declared, or whose path has no object, is sent without this check.
  if (object) {
    if (const Signal* s = object->find<Signal>(interface, member)) {
      const std::string want = signature_of(s->args);
      if (want != dbus::signature_of(args)) {
        throw Error(ERROR_INVALID_ARGS, "signal " + member + " takes \"" + want + "\", not \"" +
                                            dbus::signature_of(args) + "\"");
      }
    }
  }
  MessagePtr msg(dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str()));
  if (!destination.empty() && !dbus_message_set_destination(msg.msg, destination.c_str())) {
    throw Error(ERROR_FAILED, "cannot address the signal " + member + " to " + destination);
  }
  append_args(msg.msg, args);
  send(msg.msg);
}

namespace {

// A checked method call message with its arguments.
DBusMessage* new_call(const std::string& destination, const std::string& path,
                      const std::string& interface, const std::string& method,
                      const std::vector<Value>& args) {
  check_bus_name(destination);
  check_path(path);
  if (!interface.empty()) check_interface(interface);
  check_member(method);
  MessagePtr msg(dbus_message_new_method_call(destination.c_str(), path.c_str(),
                                              interface.empty() ? nullptr : interface.c_str(),
                                              method.c_str()));
  append_args(msg.msg, args);
  // MessagePtr drops its reference on return, so one more is taken for the caller, who must
  // release it. If append_args throws, the message is freed instead.
  return dbus_message_ref(msg.msg);
}

// The answer in `pending`: its values, or the error reply as Error.
CallResult result_of(DBusPendingCall* pending, const std::string& destination) {
  CallResult result;
  // Stealing the reply passes its reference to this function, and `hold` releases it. A second
  // steal would return null, so one flight must come here once; complete() ensures that.
  DBusMessage* reply = dbus_pending_call_steal_reply(pending);
  if (!reply) {
    result.error = Error(ERROR_FAILED, "no reply from " + destination);
    return result;
  }
  MessagePtr hold(reply);
  try {
    ErrorBox e;
    // Sets the error when the reply is an error message, which is also how libdbus reports a
    // timeout. A normal reply leaves it unset and its arguments are read.
    dbus_set_error_from_message(&e.err, reply);
    e.check();
    result.values = read_args(reply);
  } catch (const Error& error) {
    result.error = error;
  } catch (const std::exception& error) {
    result.error = Error(ERROR_FAILED, error.what());
  }
  return result;
}

Error disconnected() {
  return Error("org.freedesktop.DBus.Error.Disconnected", "the connection to the bus is closed");
}

}  // namespace

// Waits for the answer and throws an error reply as Error. While run() is active, other threads
// let the loop read the reply. The loop's own thread must use the blocking form below, since
// waiting for itself would not end.
std::vector<Value> Connection::call(const std::string& destination, const std::string& path,
                                    const std::string& interface, const std::string& method,
                                    const std::vector<Value>& args, int timeout_ms) {
  if (loop_running_.load() && std::this_thread::get_id() != loop_thread_.load()) {
    return call_through_loop(destination, path, interface, method, args, timeout_ms);
  }
  MessagePtr msg(new_call(destination, path, interface, method, args));
  ErrorBox e;
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(conn_, msg.msg, timeout_ms, &e.err);
  e.check();
  if (!reply) throw Error(ERROR_FAILED, "no reply from " + destination);
  MessagePtr hold(reply);
  return read_args(reply);
}

std::vector<Value> Connection::call_through_loop(const std::string& destination,
                                                 const std::string& path,
                                                 const std::string& interface,
                                                 const std::string& method,
                                                 const std::vector<Value>& args, int timeout_ms) {
  // The promise is shared with the handler because a late answer may come after this function has
  // given up and returned.
  auto answer = std::make_shared<std::promise<CallResult>>();
  std::future<CallResult> result = answer->get_future();
  call_async(destination, path, interface, method, args, timeout_ms,
             [answer](CallResult r) { answer->set_value(std::move(r)); });
  // The loop answers at the call's own timeout; the margin covers a loop that stopped first.
  constexpr int LIBDBUS_DEFAULT_TIMEOUT_MS = 25000;
  // A negative timeout means the libdbus default, so -1 waits 25000 + 10000 = 35000 ms, and 5000
  // waits 15000 ms.
  const auto limit =
      std::chrono::milliseconds((timeout_ms < 0 ? LIBDBUS_DEFAULT_TIMEOUT_MS : timeout_ms) + 10000);
  if (result.wait_for(limit) != std::future_status::ready) {
    throw Error("org.freedesktop.DBus.Error.NoReply", "no reply from " + destination);
  }
  CallResult r = result.get();
  if (r.error) throw *r.error;
  return std::move(r.values);
}

// One call in flight. Its handler runs once, by whichever sees the answer first: the pending
// call's notify, the sender finding it already there, or the loop seeing the connection lost.
struct Connection::InFlight {
  // A plain pointer: a flight does not keep its connection alive. The notify callback uses it to
  // find its way back to arrived().
  Connection* owner;
  std::string destination;
  CallHandler done;
  std::atomic<bool> finished{false};
};

// Sends the call and returns without waiting. A failure to build or send it throws, and `done` is
// then not run; every later outcome reaches `done` as a CallResult.
void Connection::call_async(const std::string& destination, const std::string& path,
                            const std::string& interface, const std::string& method,
                            const std::vector<Value>& args, int timeout_ms, CallHandler done) {
  MessagePtr msg(new_call(destination, path, interface, method, args));
  auto flight = std::make_shared<InFlight>();
  flight->owner = this;
  flight->destination = destination;
  flight->done = std::move(done);
  {
    // Registered first: a loss seen by the loop from here on answers it.
    std::lock_guard lock(flights_mu_);
    flights_[flight.get()] = flight;
  }
  auto forget = [&] {
    std::lock_guard lock(flights_mu_);
    flights_.erase(flight.get());
  };
  DBusPendingCall* pending = nullptr;
  if (!dbus_connection_send_with_reply(conn_, msg.msg, &pending, timeout_ms)) {
    forget();
    throw std::bad_alloc();
  }
  if (!pending) {  // the connection is gone: nothing was sent
    forget();
    // The loop may have seen the loss between the registration and this point and run the handler
    // with an error. Throwing too would report the same failure twice.
    if (flight->finished.exchange(true)) return;  // the loop has answered it already
    throw disconnected();
  }
  struct Notified {  // the pending call's own hold on its flight
    std::shared_ptr<InFlight> flight;
  };
  auto* notified = new Notified{flight};
  // On success libdbus owns `notified` and frees it with the last function given. On failure it
  // does not, so it is deleted here. The shared_ptr inside keeps the flight alive for a notify
  // that comes after flights_ has dropped its entry.
  if (!dbus_pending_call_set_notify(
          pending,
          [](DBusPendingCall* p, void* data) {
            const auto& f = static_cast<Notified*>(data)->flight;
            f->owner->arrived(f, p);
          },
          notified, [](void* data) { delete static_cast<Notified*>(data); })) {
    delete notified;
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
    forget();
    throw std::bad_alloc();
  }
  // A reply read before the notify was set does not call it.
  if (dbus_pending_call_get_completed(pending)) arrived(flight, pending);
  dbus_pending_call_unref(pending);
}

// Brings the completion onto the loop thread. From another thread it is posted with an extra
// reference on `pending`, because call_async drops its own before the task may have run.
void Connection::arrived(const std::shared_ptr<InFlight>& flight, DBusPendingCall* pending) {
  if (std::this_thread::get_id() == loop_thread_.load()) return complete(flight, pending);
  if (pending) dbus_pending_call_ref(pending);
  post([this, flight, pending] {
    complete(flight, pending);
    if (pending) dbus_pending_call_unref(pending);
  });
}

// The exchange makes the first arrival the one that runs the handler; later ones leave before
// touching the reply. A null `pending` stands for a lost connection.
void Connection::complete(const std::shared_ptr<InFlight>& flight, DBusPendingCall* pending) {
  if (flight->finished.exchange(true)) return;
  {
    std::lock_guard lock(flights_mu_);
    flights_.erase(flight.get());
  }
  CallResult result;
  if (pending) {
    result = result_of(pending, flight->destination);
  } else {
    result.error = disconnected();
  }
  // The handler goes with its one run, and what it holds with it.
  const CallHandler done = std::move(flight->done);
  // Nothing may escape from the handler: when the notify led here, the frames below belong to
  // libdbus, which is C and cannot pass an exception on.
  try {
    done(std::move(result));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reply handler failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "reply handler failed\n");
  }
}

// The task is queued before the wake-up, so a loop that wakes finds it there.
void Connection::post(std::function<void()> task) {
  {
    std::lock_guard lock(flights_mu_);
    posted_.push_back(std::move(task));
  }
  wake();
}

void Connection::run_posted() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(flights_mu_);
    // Swapped out so that the tasks run without the lock: a task may itself post or start a call,
    // and both take flights_mu_. What it posts waits for the next round.
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
  if (connected()) return;
  // libdbus leaves the calls in flight on a lost connection unanswered: answered here.
  std::vector<std::shared_ptr<InFlight>> lost;
  {
    std::lock_guard lock(flights_mu_);
    // Works on a copy because complete() takes the same lock and erases from flights_.
    for (const auto& [key, flight] : flights_) lost.push_back(flight);
  }
  for (const auto& flight : lost) complete(flight, nullptr);
}

Value Connection::get_property(const std::string& destination, const std::string& path,
                               const std::string& interface, const std::string& name,
                               int timeout_ms) {
  auto reply = call(destination, path, PROPERTIES, "Get", {interface, name}, timeout_ms);
  if (reply.size() != 1) throw Error(ERROR_INVALID_ARGS, "Get answered without one value");
  // Get wraps the property in a variant; the caller gets the value inside it.
  return reply[0].inner();
}

std::uint32_t Connection::get_connection_unix_user(const std::string& name, int timeout_ms) {
  auto reply = call(BUS_NAME, BUS_PATH, BUS_NAME, "GetConnectionUnixUser", {name}, timeout_ms);
  if (reply.size() != 1) throw Error(ERROR_INVALID_ARGS, "GetConnectionUnixUser: bad reply");
  return reply[0].as_uint32();
}

void Connection::get_connection_unix_user(const std::string& name, CallHandler done) {
  call_async(BUS_NAME, BUS_PATH, BUS_NAME, "GetConnectionUnixUser", {name}, DEFAULT_TIMEOUT,
             [done = std::move(done)](CallResult result) {
               // A reply of another shape becomes an error, so a handler that sees no error can
               // rely on exactly one uint32.
               if (!result.error && (result.values.size() != 1 || result.values[0].type() != 'u')) {
                 result = {{}, Error(ERROR_INVALID_ARGS, "GetConnectionUnixUser: bad reply")};
               }
               done(std::move(result));
             });
}

bool Connection::name_has_owner(const std::string& name) {
  auto reply = call(BUS_NAME, BUS_PATH, BUS_NAME, "NameHasOwner", {name});
  return reply.size() == 1 && reply[0].as_bool();
}

int Connection::subscribe(const SignalMatch& match, SignalHandler handler) {
  // Each field that is set adds one condition, and an empty one matches anything. The fields are
  // validated before they are put between quotes, since valid names and paths contain neither
  // quotes nor commas that could change the rule.
  std::string rule = "type='signal'";
  if (!match.sender.empty()) {
    check_bus_name(match.sender);
    rule += ",sender='" + match.sender + "'";
  }
  if (!match.path.empty()) {
    check_path(match.path);
    rule += ",path='" + match.path + "'";
  }
  if (!match.interface.empty()) {
    check_interface(match.interface);
    rule += ",interface='" + match.interface + "'";
  }
  if (!match.member.empty()) {
    check_member(match.member);
    rule += ",member='" + match.member + "'";
  }
  ErrorBox e;
  // With an error to fill, libdbus waits for the bus's answer. A refused rule therefore throws
  // before the subscription is stored.
  dbus_bus_add_match(conn_, rule.c_str(), &e.err);
  e.check();
  std::lock_guard lock(objects_mu_);
  int id = next_subscription_++;
  subscriptions_[id] =
      std::make_shared<Subscription>(Subscription{match, rule, std::move(handler)});
  return id;
}

// An unknown id is ignored. A handler that handle_signal has already picked may still run after
// this returns, since it holds its own pointer to the subscription.
void Connection::unsubscribe(int id) {
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lock(objects_mu_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) return;
    sub = it->second;
    subscriptions_.erase(it);
  }
  // Without a reply wait: the rule goes with the connection anyway.
  dbus_bus_remove_match(conn_, sub->rule.c_str(), nullptr);
}

DBusHandlerResult Connection::Callbacks::message(DBusConnection*, DBusMessage* msg, void* data) {
  auto* self = static_cast<Connection*>(data);
  if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  std::shared_ptr<Exported> object;
  {
    std::lock_guard lock(self->objects_mu_);
    auto it = self->objects_.find(text_or_empty(dbus_message_get_path(msg)));
    // Lets libdbus go on and answer for an object that is no longer here.
    if (it == self->objects_.end()) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    object = it->second;
  }
  // An exception must not travel through the C frames of libdbus that called this function.
  try {
    self->handle_method_call(*object, msg);
  } catch (...) {
    // The reply itself could not be sent (out of memory, connection lost): nothing to tell.
  }
  return DBUS_HANDLER_RESULT_HANDLED;
}

// Either fills `out` or an error name, and sends one of the two at the end. The order of choice is
// Introspect, then Properties, then the object's own methods. A handler that called later() ends
// the function without an answer from here.
void Connection::handle_method_call(Exported& object, DBusMessage* msg) {
  const std::string iface = text_or_empty(dbus_message_get_interface(msg));
  const std::string member = text_or_empty(dbus_message_get_member(msg));
  std::vector<Value> out;
  std::string error_name, error_text;
  std::shared_ptr<Reply> deferred;
  try {
    const Method* target = nullptr;
    if (iface != PROPERTIES && (iface.empty() || object.find_interface(iface))) {
      target = object.find<Method>(iface, member);
    }
    // The declared output types go along so that a Reply made by later() can check its values long
    // after this function has returned.
    MethodCall call(*this, read_message(msg), msg, target ? signature_of(target->out) : "");
    const std::string& sig = call.message().signature;
    const auto& args = call.args();
    // A call without an interface reaches the built-in Introspect unless the object has a method
    // of that name, which then wins.
    if (member == "Introspect" &&
        (iface == INTROSPECTABLE || (iface.empty() && !object.find<Method>("", member)))) {
      out = {introspect(object.path)};
    } else if (iface == PROPERTIES) {
      // The signature is compared before args is indexed: "ss" guarantees two strings. The same
      // holds for "s" in GetAll below.
      if (member == "Get" && sig == "ss") {
        const Property* p = object.find<Property>(args[0].as_string(), args[1].as_string());
        if (!p) {
          throw Error("org.freedesktop.DBus.Error.UnknownProperty",
                      "no property " + args[1].as_string());
        }
        out = {Value::variant(p->getter())};
      } else if (member == "GetAll" && sig == "s") {
        std::vector<Value> entries;
        for (const auto& i : object.interfaces) {
          // An empty interface name collects the properties of every interface. An unknown one
          // matches nothing and gives an empty dictionary, not an error.
          if (!args[0].as_string().empty() && i.name != args[0].as_string()) continue;
          for (const auto& m : i.members) {
            if (const auto* p = std::get_if<Property>(&m)) {
              entries.push_back(Value::dict_entry(p->name, Value::variant(p->getter())));
            }
          }
        }
        out = {Value::array("{sv}", std::move(entries))};
      } else if (member == "Set" && sig == "ssv") {
        throw Error("org.freedesktop.DBus.Error.PropertyReadOnly", "the properties are read-only");
      } else {
        throw Error("org.freedesktop.DBus.Error.UnknownMethod", "no method " + member);
      }
    } else {
      if (!iface.empty() && !object.find_interface(iface)) {
        throw Error("org.freedesktop.DBus.Error.UnknownInterface", "no interface " + iface);
      }
      const Method* m = object.find<Method>(iface, member);
      if (!m || !m->handler) {
        throw Error("org.freedesktop.DBus.Error.UnknownMethod", "no method " + member);
      }
      const std::string want = signature_of(m->in);
      if (sig != want) {
        throw Error(ERROR_INVALID_ARGS, member + " takes \"" + want + "\", not \"" + sig + "\"");
      }
      // Declared after `call`, so its destructor runs while `call` still exists.
      struct Keep {  // the deferred reply outlives the call object, even on a throw
        MethodCall& call;
        std::shared_ptr<Reply>& into;
        ~Keep() { into = call.deferred(); }
      } keep{call, deferred};
      out = m->handler(call);
      // The Reply now owes the answer. If the handler kept no pointer to it, it is destroyed as
      // this function returns, and its destructor sends the error.
      if (call.deferred()) return;
      if (dbus::signature_of(out) != signature_of(m->out)) {
        throw Error(ERROR_FAILED, member + " answered with the wrong types");
      }
    }
  } catch (const Error& e) {
    error_name = e.name();
    error_text = e.what();
  } catch (const std::exception& e) {
    error_name = ERROR_FAILED;
    error_text = e.what();
  } catch (...) {
    error_name = ERROR_FAILED;
    error_text = "unknown failure";
  }
  if (!error_name.empty()) {
    // Once a Reply exists, the error must go through it and its answered_ flag. Sent directly, it
    // would be followed by a second answer from the Reply, at the latest from its destructor.
    if (deferred) return deferred->fail(error_name, error_text);
    return send_error(msg, error_name, error_text);
  }
  send_reply(msg, out);
}

void Connection::send_reply(DBusMessage* call, const std::vector<Value>& values) {
  // The caller has marked the call as wanting no answer, so none is built.
  if (dbus_message_get_no_reply(call)) return;
  MessagePtr reply(dbus_message_new_method_return(call));
  append_args(reply.msg, values);
  send(reply.msg);
}

void Connection::send_error(DBusMessage* call, std::string name, const std::string& text) {
  if (dbus_message_get_no_reply(call)) return;
  // The name may come from an Error thrown by a handler, and libdbus does not accept a malformed
  // one. "oops", for example, has no dot and is replaced by ERROR_FAILED.
  if (!dbus_validate_error_name(name.c_str(), nullptr)) name = ERROR_FAILED;
  MessagePtr reply(dbus_message_new_error(call, name.c_str(), bus_text(text).c_str()));
  send(reply.msg);
}

DBusHandlerResult Connection::Callbacks::filter(DBusConnection*, DBusMessage* msg, void* data) {
  if (dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_SIGNAL) {
    static_cast<Connection*>(data)->handle_signal(msg);
  }
  // Signals are reported as not handled so that libdbus's other filters and handlers see them too.
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void Connection::handle_signal(DBusMessage* msg) {
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(objects_mu_);
    // Copied so that the handlers run without the lock and may subscribe or unsubscribe
    // themselves.
    for (const auto& [id, s] : subscriptions_) subs.push_back(s);
  }
  // Decoded for the first subscription that matches and shared by the rest; a signal that nobody
  // wants is not decoded at all.
  std::optional<Message> message;
  for (const auto& s : subs) {
    const auto& m = s->match;
    auto differs = [](const std::string& want, const char* got) {
      return !want.empty() && want != text_or_empty(got);
    };
    // Every signal of the connection comes here, whichever rule let it in, so each subscription
    // compares again. The sender is compared when the match holds a unique name like ":1.42",
    // because the bus puts the sender's unique name into the message.
    if ((!m.sender.empty() && m.sender[0] == ':' &&
         differs(m.sender, dbus_message_get_sender(msg))) ||
        differs(m.path, dbus_message_get_path(msg)) ||
        differs(m.interface, dbus_message_get_interface(msg)) ||
        differs(m.member, dbus_message_get_member(msg))) {
      continue;
    }
    try {
      if (!message) message = read_message(msg);
      s->handler(*message);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "signal handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "signal handler failed\n");
    }
  }
}

// Makes a sleeping poll in iterate() return. The byte has no meaning of its own, and several
// wake-ups may be drained as one.
void Connection::wake() {
  char c = 1;
  ssize_t n = ::write(wake_pipe_[1], &c, 1);
  (void)n;  // a full pipe is already a wake-up
}

void Connection::dispatch_pending() {
  while (dbus_connection_dispatch(conn_) == DBUS_DISPATCH_DATA_REMAINS) {
  }
}

// One round of the loop: handle what is already queued, sleep until a descriptor, a timeout, a
// wake-up or `timeout`, then serve whatever became ready. It records its thread, which arrived()
// compares with, but does not mark the loop as running; run() does that.
void Connection::iterate(std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  loop_thread_ = std::this_thread::get_id();
  // Messages already read and tasks already posted are handled before sleeping, since the socket
  // would not signal them again.
  dispatch_pending();
  run_posted();
  std::vector<pollfd> fds;
  std::vector<DBusWatch*> polled;
  auto now = clock::now();
  auto deadline = now + timeout;
  {
    std::lock_guard lock(loop_mu_);
    for (DBusWatch* w : watches_) {
      if (!dbus_watch_get_enabled(w)) continue;
      unsigned flags = dbus_watch_get_flags(w);
      short events = 0;
      if (flags & DBUS_WATCH_READABLE) events |= POLLIN;
      if (flags & DBUS_WATCH_WRITABLE) events |= POLLOUT;
      fds.push_back({dbus_watch_get_unix_fd(w), events, 0});
      // fds[i] and polled[i] belong together. The wake pipe is added to fds after the loop and has
      // no partner, so the serving loop below stops at polled.size().
      polled.push_back(w);
    }
    for (const auto& [t, due] : timeouts_) {
      // The earliest enabled timeout shortens the sleep: with a `timeout` of 1000 ms and one due
      // in 250 ms, poll waits 250 ms. One that is overdue makes the difference negative, which is
      // raised to 0 below.
      if (dbus_timeout_get_enabled(t)) deadline = std::min(deadline, due);
    }
  }
  fds.push_back({wake_pipe_[0], POLLIN, 0});
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait, 0)));
  if (rc < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  char drain[64];
  // Drained before the tasks are run at the end. A task posted after that point leaves its byte in
  // the pipe, so the next poll returns at once and the task is not slept over.
  while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
  }
  for (std::size_t i = 0; rc > 0 && i < polled.size(); ++i) {
    if (!fds[i].revents) continue;
    unsigned flags = 0;
    if (fds[i].revents & POLLIN) flags |= DBUS_WATCH_READABLE;
    if (fds[i].revents & POLLOUT) flags |= DBUS_WATCH_WRITABLE;
    if (fds[i].revents & POLLERR) flags |= DBUS_WATCH_ERROR;
    if (fds[i].revents & POLLHUP) flags |= DBUS_WATCH_HANGUP;
    {
      std::lock_guard lock(loop_mu_);
      // Handling an earlier watch, or another thread, may have removed this one since the poll;
      // the pointer is used only if it is still listed. The lock is released before
      // dbus_watch_handle because that can call back into add_watch and remove_watch, which take
      // it.
      if (std::find(watches_.begin(), watches_.end(), polled[i]) == watches_.end()) continue;
    }
    dbus_watch_handle(polled[i], flags);
  }
  std::vector<DBusTimeout*> due;
  {
    std::lock_guard lock(loop_mu_);
    now = clock::now();
    for (auto& [t, when] : timeouts_) {
      if (dbus_timeout_get_enabled(t) && when <= now) {
        due.push_back(t);
        // Timeouts repeat until libdbus removes them, so the next due time is set before handling.
        // With now at 130 ms and an interval of 50 ms, it is due again at 180 ms, whatever the old
        // due time was.
        when = now + std::chrono::milliseconds(dbus_timeout_get_interval(t));
      }
    }
  }
  for (DBusTimeout* t : due) {
    {
      std::lock_guard lock(loop_mu_);
      // A timeout handled just before may have removed this one from the map.
      if (!timeouts_.count(t)) continue;
    }
    dbus_timeout_handle(t);
  }
  // The watches have only read the bytes; this delivers the messages, and their handlers may have
  // posted tasks.
  dispatch_pending();
  run_posted();
}

// Serves the connection until stop() or until it is lost. The thread id is stored before
// loop_running_ turns true, so a call() that sees the flag compares with the right thread.
// `served` clears the flag on every way out, a throw included.
void Connection::run() {
  loop_thread_ = std::this_thread::get_id();
  loop_running_ = true;
  struct Served {
    std::atomic<bool>& running;
    ~Served() { running = false; }
  } served{loop_running_};
  while (connected()) {
    // The request is consumed, so run() can be started again afterwards. A stop() that comes
    // before run() makes that run return at once.
    if (stop_.exchange(false)) return;
    iterate(std::chrono::milliseconds(1000));
  }
}

void Connection::stop() {
  // The flag is set before the wake-up so that the woken loop finds it.
  stop_ = true;
  wake();
}

dbus_bool_t Connection::Callbacks::add_watch(DBusWatch* w, void* data) {
  auto* self = static_cast<Connection*>(data);
  {
    std::lock_guard lock(self->loop_mu_);
    self->watches_.push_back(w);
  }
  // A poll in progress does not know the new watch; waking it makes the next round collect the
  // watches again.
  self->wake();
  return TRUE;
}

void Connection::Callbacks::remove_watch(DBusWatch* w, void* data) {
  auto* self = static_cast<Connection*>(data);
  {
    std::lock_guard lock(self->loop_mu_);
    std::erase(self->watches_, w);
  }
  self->wake();
}

// Nothing is stored: iterate() asks libdbus for the enabled state on each round, so starting a new
// round is enough.
void Connection::Callbacks::toggle_watch(DBusWatch*, void* data) {
  static_cast<Connection*>(data)->wake();
}

dbus_bool_t Connection::Callbacks::add_timeout(DBusTimeout* t, void* data) {
  auto* self = static_cast<Connection*>(data);
  {
    std::lock_guard lock(self->loop_mu_);
    // Sets the first due time to one interval from now. An entry already there is overwritten,
    // which toggle_timeout relies on.
    self->timeouts_[t] =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(t));
  }
  self->wake();
  return TRUE;
}

// Needs no wake-up: a poll that still counts on the removed timeout returns early at worst, and
// the due list is built from the map as it is then.
void Connection::Callbacks::remove_timeout(DBusTimeout* t, void* data) {
  auto* self = static_cast<Connection*>(data);
  std::lock_guard lock(self->loop_mu_);
  self->timeouts_.erase(t);
}

// A toggled timeout starts its interval afresh, as a new one does.
void Connection::Callbacks::toggle_timeout(DBusTimeout* t, void* data) { add_timeout(t, data); }

}  // namespace velm::dbus
