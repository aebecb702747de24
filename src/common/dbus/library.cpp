// libdbus-1 is opened on first use, not linked: most velm processes (every `velm run`, every
// CUPS wrapper) never speak on the bus, and loading it at start, with the seven libraries it
// pulls in (libsystemd, libgcrypt, liblzma, libzstd, liblz4, libcap, libgpg-error), cost
// more than all of velm's own work before the container starts.
//
// Each function the wrapper calls is defined here under its own name and passes the call on to
// the library's; dbus.h declares them, so a signature that differs does not compile. A function
// of libdbus used for the first time needs its line below (the link names what is missing).
#include "common/dbus/library.h"

#include <dbus/dbus.h>

#include <string>

#include "common/dbus/value.h"
#include "common/loader/shared_library.h"

namespace velm::dbus {
namespace {

// Gives the one handle that require_library() and the forwarders at the end share, so the name of
// the library stands in a single place. It sits in the unnamed namespace and is invisible to other
// source files, yet the macro below can still reach it as ::velm::dbus::library(), because names
// of an unnamed namespace are also found through the namespace around it.
loader::SharedLibrary& library() {
  // A function-local static is built when control first gets here, not at program start, and that
  // is what lets a process which never touches the bus skip this work. C++ lets one thread build
  // it while others arriving at the same moment wait, so no lock is needed; if the constructor
  // throws, the next call tries again. The name carries its ABI suffix .3 because that is the file
  // runtime packages install, while the bare libdbus-1.so usually comes with the development
  // package alone.
  static loader::SharedLibrary lib("libdbus-1.so.3");
  // Returned by reference, so callers work on the same object instead of each opening the library;
  // the reference holds until statics are destroyed at process exit.
  return lib;
}

// Turns the loader's exception into the dbus::Error that users of Connection already handle,
// keeping its text, so a library that cannot be loaded looks to them like another failed bus
// operation. It must not return: a forwarder that has to yield a DBusMessage* or an int has
// nothing to give back when there is no library to ask. The throw keeps the [[noreturn]] promise;
// a version that only logged and came back would be undefined behaviour.
[[noreturn]] void load_failed(const loader::LoadError& e) { throw Error(ERROR_FAILED, e.what()); }

}  // namespace

// Lets a caller find out up front whether the bus library is there, instead of meeting the failure
// in the middle of its work at the first forwarded call. It returns quietly when the loader finds
// the library and throws dbus::Error otherwise, so there is no result to check. Calling it is not
// a precondition for the forwarders, which report a failed load themselves through load_failed().
void require_library() {
  // The name comes from the shared handle rather than a second literal, so this test cannot drift
  // away from the library that the forwarders use.
  if (!loader::loader_finds(library().soname())) {
    // The text starts as a std::string because two C strings cannot be joined with +. For the name
    // given above it reads "cannot load libdbus-1.so.3: not found by the dynamic loader".
    // ERROR_FAILED is also what load_failed() uses, so both ways of lacking the library carry the
    // same error name.
    throw Error(ERROR_FAILED, std::string("cannot load ") + library().soname() +
                                  ": not found by the dynamic loader");
  }
}

}  // namespace velm::dbus

// Fills in the handle and the failure function, leaving each line below to give return type, name,
// parameters and arguments. The names are fully qualified because the macro is used outside
// velm::dbus, at global scope, where dbus.h declares these functions. Parameters and arguments
// each sit in parentheses so that their commas do not split them into more macro arguments; a
// function without parameters gives (void) and (). Keep the argument order equal to the parameter
// order: dbus_message_new_method_call takes four const char*, so swapping path and iface in its
// last list would still compile. A variadic libdbus function cannot be added this way, as its
// "..." has no names to pass on.
#define VELM_DBUS_FORWARD(ret, name, params, args) \
  VELM_LOADER_FORWARD(::velm::dbus::library(), ::velm::dbus::load_failed, ret, name, params, args)

// clang-format off
VELM_DBUS_FORWARD(void, dbus_bus_add_match, (DBusConnection* c, const char* rule, DBusError* e), (c, rule, e))
VELM_DBUS_FORWARD(const char*, dbus_bus_get_unique_name, (DBusConnection* c), (c))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_bus_register, (DBusConnection* c, DBusError* e), (c, e))
VELM_DBUS_FORWARD(int, dbus_bus_release_name, (DBusConnection* c, const char* name, DBusError* e), (c, name, e))
VELM_DBUS_FORWARD(void, dbus_bus_remove_match, (DBusConnection* c, const char* rule, DBusError* e), (c, rule, e))
VELM_DBUS_FORWARD(int, dbus_bus_request_name, (DBusConnection* c, const char* name, unsigned int flags, DBusError* e), (c, name, flags, e))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_connection_add_filter, (DBusConnection* c, DBusHandleMessageFunction f, void* data, DBusFreeFunction free_data), (c, f, data, free_data))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_connection_can_send_type, (DBusConnection* c, int type), (c, type))
VELM_DBUS_FORWARD(void, dbus_connection_close, (DBusConnection* c), (c))
VELM_DBUS_FORWARD(DBusDispatchStatus, dbus_connection_dispatch, (DBusConnection* c), (c))
VELM_DBUS_FORWARD(void, dbus_connection_flush, (DBusConnection* c), (c))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_connection_get_is_connected, (DBusConnection* c), (c))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_connection_list_registered, (DBusConnection* c, const char* parent, char*** children), (c, parent, children))
VELM_DBUS_FORWARD(DBusConnection*, dbus_connection_open_private, (const char* address, DBusError* e), (address, e))
VELM_DBUS_FORWARD(void, dbus_connection_remove_filter, (DBusConnection* c, DBusHandleMessageFunction f, void* data), (c, f, data))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_connection_send, (DBusConnection* c, DBusMessage* m, dbus_uint32_t* serial), (c, m, serial))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_connection_send_with_reply, (DBusConnection* c, DBusMessage* m, DBusPendingCall** pending, int timeout_ms), (c, m, pending, timeout_ms))
VELM_DBUS_FORWARD(DBusMessage*, dbus_connection_send_with_reply_and_block, (DBusConnection* c, DBusMessage* m, int timeout_ms, DBusError* e), (c, m, timeout_ms, e))
VELM_DBUS_FORWARD(void, dbus_connection_set_dispatch_status_function, (DBusConnection* c, DBusDispatchStatusFunction f, void* data, DBusFreeFunction free_data), (c, f, data, free_data))
VELM_DBUS_FORWARD(void, dbus_connection_set_exit_on_disconnect, (DBusConnection* c, dbus_bool_t exit), (c, exit))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_connection_set_timeout_functions, (DBusConnection* c, DBusAddTimeoutFunction add, DBusRemoveTimeoutFunction remove, DBusTimeoutToggledFunction toggled, void* data, DBusFreeFunction free_data), (c, add, remove, toggled, data, free_data))
VELM_DBUS_FORWARD(void, dbus_connection_set_wakeup_main_function, (DBusConnection* c, DBusWakeupMainFunction f, void* data, DBusFreeFunction free_data), (c, f, data, free_data))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_connection_set_watch_functions, (DBusConnection* c, DBusAddWatchFunction add, DBusRemoveWatchFunction remove, DBusWatchToggledFunction toggled, void* data, DBusFreeFunction free_data), (c, add, remove, toggled, data, free_data))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_connection_try_register_object_path, (DBusConnection* c, const char* path, const DBusObjectPathVTable* vtable, void* data, DBusError* e), (c, path, vtable, data, e))
VELM_DBUS_FORWARD(void, dbus_connection_unref, (DBusConnection* c), (c))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_connection_unregister_object_path, (DBusConnection* c, const char* path), (c, path))
VELM_DBUS_FORWARD(void, dbus_error_free, (DBusError* e), (e))
VELM_DBUS_FORWARD(void, dbus_error_init, (DBusError* e), (e))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_error_is_set, (const DBusError* e), (e))
VELM_DBUS_FORWARD(void, dbus_free, (void* memory), (memory))
VELM_DBUS_FORWARD(void, dbus_free_string_array, (char** array), (array))
VELM_DBUS_FORWARD(const char*, dbus_message_get_destination, (DBusMessage* m), (m))
VELM_DBUS_FORWARD(const char*, dbus_message_get_error_name, (DBusMessage* m), (m))
VELM_DBUS_FORWARD(const char*, dbus_message_get_interface, (DBusMessage* m), (m))
VELM_DBUS_FORWARD(const char*, dbus_message_get_member, (DBusMessage* m), (m))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_message_get_no_reply, (DBusMessage* m), (m))
VELM_DBUS_FORWARD(const char*, dbus_message_get_path, (DBusMessage* m), (m))
VELM_DBUS_FORWARD(const char*, dbus_message_get_sender, (DBusMessage* m), (m))
VELM_DBUS_FORWARD(const char*, dbus_message_get_signature, (DBusMessage* m), (m))
VELM_DBUS_FORWARD(int, dbus_message_get_type, (DBusMessage* m), (m))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_message_iter_append_basic, (DBusMessageIter* it, int type, const void* value), (it, type, value))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_message_iter_close_container, (DBusMessageIter* it, DBusMessageIter* sub), (it, sub))
VELM_DBUS_FORWARD(int, dbus_message_iter_get_arg_type, (DBusMessageIter* it), (it))
VELM_DBUS_FORWARD(void, dbus_message_iter_get_basic, (DBusMessageIter* it, void* value), (it, value))
VELM_DBUS_FORWARD(char*, dbus_message_iter_get_signature, (DBusMessageIter* it), (it))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_message_iter_init, (DBusMessage* m, DBusMessageIter* it), (m, it))
VELM_DBUS_FORWARD(void, dbus_message_iter_init_append, (DBusMessage* m, DBusMessageIter* it), (m, it))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_message_iter_next, (DBusMessageIter* it), (it))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_message_iter_open_container, (DBusMessageIter* it, int type, const char* signature, DBusMessageIter* sub), (it, type, signature, sub))
VELM_DBUS_FORWARD(void, dbus_message_iter_recurse, (DBusMessageIter* it, DBusMessageIter* sub), (it, sub))
VELM_DBUS_FORWARD(DBusMessage*, dbus_message_new_error, (DBusMessage* reply_to, const char* name, const char* message), (reply_to, name, message))
VELM_DBUS_FORWARD(DBusMessage*, dbus_message_new_method_call, (const char* destination, const char* path, const char* iface, const char* method), (destination, path, iface, method))
VELM_DBUS_FORWARD(DBusMessage*, dbus_message_new_method_return, (DBusMessage* call), (call))
VELM_DBUS_FORWARD(DBusMessage*, dbus_message_new_signal, (const char* path, const char* iface, const char* name), (path, iface, name))
VELM_DBUS_FORWARD(DBusMessage*, dbus_message_ref, (DBusMessage* m), (m))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_message_set_destination, (DBusMessage* m, const char* destination), (m, destination))
VELM_DBUS_FORWARD(void, dbus_message_unref, (DBusMessage* m), (m))
VELM_DBUS_FORWARD(void, dbus_pending_call_cancel, (DBusPendingCall* p), (p))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_pending_call_get_completed, (DBusPendingCall* p), (p))
VELM_DBUS_FORWARD(DBusPendingCall*, dbus_pending_call_ref, (DBusPendingCall* p), (p))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_pending_call_set_notify, (DBusPendingCall* p, DBusPendingCallNotifyFunction f, void* data, DBusFreeFunction free_data), (p, f, data, free_data))
VELM_DBUS_FORWARD(DBusMessage*, dbus_pending_call_steal_reply, (DBusPendingCall* p), (p))
VELM_DBUS_FORWARD(void, dbus_pending_call_unref, (DBusPendingCall* p), (p))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_set_error_from_message, (DBusError* e, DBusMessage* m), (e, m))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_signature_validate, (const char* signature, DBusError* e), (signature, e))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_signature_validate_single, (const char* signature, DBusError* e), (signature, e))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_threads_init_default, (void), ())
VELM_DBUS_FORWARD(dbus_bool_t, dbus_timeout_get_enabled, (DBusTimeout* t), (t))
VELM_DBUS_FORWARD(int, dbus_timeout_get_interval, (DBusTimeout* t), (t))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_timeout_handle, (DBusTimeout* t), (t))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_type_is_basic, (int type), (type))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_validate_bus_name, (const char* name, DBusError* e), (name, e))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_validate_error_name, (const char* name, DBusError* e), (name, e))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_validate_interface, (const char* name, DBusError* e), (name, e))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_validate_member, (const char* name, DBusError* e), (name, e))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_validate_path, (const char* path, DBusError* e), (path, e))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_validate_utf8, (const char* text, DBusError* e), (text, e))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_watch_get_enabled, (DBusWatch* w), (w))
VELM_DBUS_FORWARD(unsigned int, dbus_watch_get_flags, (DBusWatch* w), (w))
VELM_DBUS_FORWARD(int, dbus_watch_get_unix_fd, (DBusWatch* w), (w))
VELM_DBUS_FORWARD(dbus_bool_t, dbus_watch_handle, (DBusWatch* w, unsigned int flags), (w, flags))
// clang-format on
