/*
 * Implements Settings by turning texts into C strings, calling through the function table that
 * _lib() returns, and converting the results back into C++ values. Change callbacks take a longer
 * path: connect_changed stores the callback in a process-wide registry under a numeric token, the
 * library carries that token as user data, and deliver looks it up again. Each owning object has a
 * HandleGuard, shared with its callback entries and views, which lets destroy stop new callbacks
 * and wait for running ones before the handle is released. The registry mutex and a guard's mutex
 * are never held together here, and neither is held while a caller's callback runs.
 */
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ovconf/ovsettings/library.h"
#include "ovconf/ovsettings/ovsettings.h"

namespace velm::ovconf {
namespace detail {

// What keeps change callbacks from outliving their handle: closed before the handle is released,
// with a record of the threads that are running a callback of it.
struct HandleGuard {
  // Protects open, running and tokens; idle waits on it too.
  std::mutex mutex;
  std::condition_variable idle;
  // Goes from true to false once, in destroy, and is never set back, so a closed guard refuses
  // each later delivery.
  bool open = true;
  // A multiset because one thread can be inside nested callbacks of the same handle: its id is
  // then stored once per level, and each level removes one copy.
  std::unordered_multiset<std::thread::id> running;
  // Tokens of the connections made under this guard, including those made through a view inside a
  // callback; destroy uses them to clear the registry.
  std::vector<std::uint64_t> tokens;
};

// cb_wrapper: the caller's callback and the guard of the handle it was connected on.
struct CallbackEntry {
  // The function deliver runs; it gets a non-owning view, never the Settings object it was
  // connected on.
  Settings::Callback callback;
  std::shared_ptr<HandleGuard> guard;
};

}  // namespace detail

namespace {

using detail::CallbackEntry;
using detail::HandleGuard;

// The library hands back the token registered as user data; a token whose handle was released
// finds nothing here, so a late notification touches nothing.
struct Registry {
  std::mutex mutex;
  // Starts at 1 and only grows, so a null user data pointer (token 0) matches no entry and a
  // released token is not handed out again.
  std::uint64_t next_token = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<CallbackEntry>> entries;
  // Weak pointers, so the registry does not keep a guard alive after its owner and callback
  // entries are gone.
  std::unordered_map<ZSettingsPtr, std::weak_ptr<HandleGuard>> guards;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static Settings
  return *r;
}

std::shared_ptr<HandleGuard> register_owner(ZSettingsPtr ptr) {
  auto guard = std::make_shared<HandleGuard>();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Assignment rather than insertion: if the library returns an address it used before, the new
  // owner's guard must replace whatever is still recorded there.
  r.guards[ptr] = guard;
  return guard;
}

// The guard of the object that owns ptr; a handle that no object owns gets one of its own.
std::shared_ptr<HandleGuard> guard_of(ZSettingsPtr ptr) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.guards.find(ptr);
  if (it != r.guards.end()) {
    // An expired weak pointer counts as no owner, and the search falls through to a fresh guard
    // that is not recorded in the map.
    if (auto g = it->second.lock()) return g;
  }
  return std::make_shared<HandleGuard>();
}

// The dereference relies on _to_c_str giving a text for a text; the callers here pass plain
// strings, so the optional argument is always filled.
std::string text_or_throw(const std::optional<std::string>& s) { return *_to_c_str(s); }

// Copies the library's text into a C++ string before giving the buffer back; the reverse order
// would read freed memory.
std::optional<std::string> take_str(char* s) {
  auto out = _to_py_str(s);
  _free_str(s);
  return out;
}

}  // namespace

// A null pointer gets no guard and leaves the object in the same state as a released one.
Settings::Settings(ZSettingsPtr ptr) : _ptr(ptr), guard_(ptr ? register_owner(ptr) : nullptr) {}

// Does not register as owner but shares the owner's guard, so a connection made from inside a
// callback is closed and cleared together with the owner's.
Settings::Settings(ZSettingsPtr ptr, ViewTag, std::shared_ptr<detail::HandleGuard> guard)
    : _ptr(ptr), owner_(false), guard_(std::move(guard)) {}

Settings::~Settings() {
  try {
    destroy();
  } catch (...) {
  }
}

// Nulling the source pointer leaves the handle with one owner, so the source's destructor does
// nothing. Existing connections need no update, because they refer to the guard and the token and
// not to the address of this object.
Settings::Settings(Settings&& other) noexcept
    : _ptr(std::exchange(other._ptr, nullptr)),
      owner_(other.owner_),
      _callbacks(std::move(other._callbacks)),
      guard_(std::move(other.guard_)) {}

Settings& Settings::operator=(Settings&& other) noexcept {
  // Without this test, self-assignment would release the handle that the object is about to keep.
  if (this != &other) {
    try {
      destroy();
    } catch (...) {
    }
    _ptr = std::exchange(other._ptr, nullptr);
    owner_ = other.owner_;
    _callbacks = std::move(other._callbacks);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

Settings Settings::new_(const std::string& app_id, const std::string& version) {
  auto id = _to_c_str(app_id);
  auto ver = _to_c_str(version);
  ZSettingsPtr ptr = _lib().zel_conf2_new(c_ptr(id), c_ptr(ver));
  if (!ptr) {
    throw std::runtime_error("无法创建配置句柄: " + app_id + " (version: " + version + ")");
  }
  return Settings(ptr);
}

Settings Settings::new_extends(const std::string& old_id, const std::string& new_id,
                               const std::string& version) {
  auto o = _to_c_str(old_id);
  auto n = _to_c_str(new_id);
  auto v = _to_c_str(version);
  ZSettingsPtr ptr = _lib().zel_conf2_new_extends_id(c_ptr(o), c_ptr(n), c_ptr(v));
  if (!ptr) throw std::runtime_error("无法创建扩展配置句柄: " + new_id + " (从 " + old_id + ")");
  return Settings(ptr);
}

void Settings::destroy() {
  // Makes a second call harmless, and covers moved-from objects as well.
  if (!_ptr) return;
  if (owner_ && guard_) {
    {
      // No callback of this handle starts from here on; those running elsewhere finish first.
      // One running on this very thread (a callback that destroys its owner) is not waited for.
      std::unique_lock lock(guard_->mutex);
      guard_->open = false;
      const auto self = std::this_thread::get_id();
      // Example: with threads A and B each in a callback, running is {A, B}; destroy on A sees
      // size 2 and count 1, so it waits for B. If A is nested twice and alone, running is {A, A},
      // both numbers are 2, and it goes on at once.
      guard_->idle.wait(lock,
                        [&] { return guard_->running.size() == guard_->running.count(self); });
    }
    auto& r = registry();
    {
      std::lock_guard lock(r.mutex);
      auto it = r.guards.find(_ptr);
      // The comparison removes the record only if it still belongs to this object. Doing this
      // before the release matters because afterwards the library may give the same address to a
      // new handle.
      if (it != r.guards.end() && it->second.lock() == guard_) r.guards.erase(it);
    }
    // No lock is held during this call, so a notification arriving meanwhile can still enter
    // deliver, where the closed guard turns it away.
    _lib().zel_conf2_zsettings_destroy(_ptr);
    _ptr = nullptr;
    std::vector<std::uint64_t> tokens;
    {
      std::lock_guard lock(guard_->mutex);
      // The list is taken out under the guard's mutex and used under the registry's, which keeps
      // the two locks from nesting.
      tokens.swap(guard_->tokens);
    }
    std::lock_guard lock(r.mutex);
    for (auto token : tokens) r.entries.erase(token);
  }
  _ptr = nullptr;
  // Runs after the registry lock is gone. This map still shares the entries connected through this
  // object, so their callbacks are normally destroyed here and not under that lock.
  _callbacks.clear();
}

ZSettingsPtr Settings::handle() const {
  // The common check for methods that need a handle; they call this instead of reading _ptr, so a
  // released object throws and no null handle reaches the library.
  if (!_ptr) throw std::logic_error("配置句柄已销毁");
  return _ptr;
}

// ---- Schema and key metadata

std::optional<std::string> Settings::get_id() const {
  return take_str(_lib().zel_conf2_get_id(handle()));
}

std::optional<std::string> Settings::get_version() const {
  return take_str(_lib().zel_conf2_get_version(handle()));
}

std::optional<std::string> Settings::get_schema_summary() const {
  return take_str(_lib().zel_conf2_get_schema_summary(handle()));
}

std::optional<std::string> Settings::get_schema_description() const {
  return take_str(_lib().zel_conf2_get_schema_desription(handle()));
}

std::optional<Settings> Settings::get_child(const std::string& name) const {
  auto n = text_or_throw(name);
  ZSettingsPtr child = _lib().zel_conf2_get_child(handle(), n.c_str());
  if (!child) return std::nullopt;
  // The child owns its handle and has its own guard, so destroying the parent object does not
  // close the child's callbacks.
  return Settings(child);
}

std::optional<std::vector<std::string>> Settings::list_children() const {
  return _unwrap_str_array(_lib().zel_conf2_list_children(handle()));
}

std::optional<std::vector<std::string>> Settings::list_keys() const {
  return _unwrap_str_array(_lib().zel_conf2_list_keys(handle()));
}

// Generates one reader per key query. The key is converted first, so a bad key throws before the
// library is called, and k stays alive until the call has returned. The convert argument must suit
// the C result: take_str for a text to be freed, truth for an int used as a flag, same for
// numbers.
#define VELM_KEY_QUERY(result, method, function, convert) \
  result Settings::method(const std::string& key) const { \
    auto k = text_or_throw(key);                          \
    return convert(_lib().function(handle(), k.c_str())); \
  }

namespace {
// C flags count as true for any nonzero value, not just 1.
bool truth(int v) { return v != 0; }
// Passes the value through, so that numeric readers can use the same macro as those that need a
// conversion.
template <class T>
T same(T v) {
  return v;
}
}  // namespace

VELM_KEY_QUERY(std::optional<std::string>, get_range, zel_conf2_get_range, take_str)
VELM_KEY_QUERY(std::optional<std::string>, get_description, zel_conf2_get_descrition, take_str)
VELM_KEY_QUERY(std::optional<std::string>, get_summary, zel_conf2_get_summary, take_str)
VELM_KEY_QUERY(std::optional<std::string>, get_type, zel_conf2_get_type, take_str)
VELM_KEY_QUERY(bool, is_writable, zel_conf2_is_writable, truth)
VELM_KEY_QUERY(bool, has_key, zel_conf2_has_key, truth)

// ---- Typed reading

VELM_KEY_QUERY(std::optional<std::string>, get_value, zel_conf2_get_value, take_str)
VELM_KEY_QUERY(std::optional<std::string>, get_default_value, zel_conf2_get_default_value, take_str)
VELM_KEY_QUERY(bool, get_boolean, zel_conf2_get_boolean, truth)
VELM_KEY_QUERY(bool, get_default_boolean, zel_conf2_get_default_boolean, truth)
VELM_KEY_QUERY(double, get_double, zel_conf2_get_double, same)
VELM_KEY_QUERY(double, get_default_double, zel_conf2_get_default_double, same)
VELM_KEY_QUERY(std::int32_t, get_enum, zel_conf2_get_enum, same)
VELM_KEY_QUERY(std::int32_t, get_default_enum, zel_conf2_get_default_enum, same)
VELM_KEY_QUERY(std::int32_t, get_int, zel_conf2_get_int, same)
VELM_KEY_QUERY(std::int32_t, get_default_int, zel_conf2_get_default_int, same)
VELM_KEY_QUERY(std::int64_t, get_int64, zel_conf2_get_int64, same)
VELM_KEY_QUERY(std::int64_t, get_default_int64, zel_conf2_get_default_int64, same)
VELM_KEY_QUERY(std::uint32_t, get_uint, zel_conf2_get_uint, same)
VELM_KEY_QUERY(std::uint32_t, get_default_uint, zel_conf2_get_default_uint, same)
VELM_KEY_QUERY(std::uint64_t, get_uint64, zel_conf2_get_uint64, same)
VELM_KEY_QUERY(std::uint64_t, get_default_uint64, zel_conf2_get_default_uint64, same)
VELM_KEY_QUERY(std::optional<std::string>, get_string, zel_conf2_get_string, take_str)
VELM_KEY_QUERY(std::optional<std::string>, get_default_string, zel_conf2_get_default_string,
               take_str)
VELM_KEY_QUERY(std::optional<std::vector<std::string>>, get_strv, zel_conf2_get_strv,
               _unwrap_str_array)
VELM_KEY_QUERY(std::optional<std::vector<std::string>>, get_default_strv,
               zel_conf2_get_default_strv, _unwrap_str_array)

#undef VELM_KEY_QUERY

// ---- Typed writing

#define VELM_KEY_WRITE(method, function, type)                      \
  bool Settings::method(const std::string& key, type value) const { \
    auto k = text_or_throw(key);                                    \
    return _lib().function(handle(), k.c_str(), value) != 0;        \
  }

VELM_KEY_WRITE(set_double, zel_conf2_set_double, double)
VELM_KEY_WRITE(set_enum_c, zel_conf2_set_enum, std::int32_t)
VELM_KEY_WRITE(set_int_c, zel_conf2_set_int, std::int32_t)
VELM_KEY_WRITE(set_int64_c, zel_conf2_set_int64, std::int64_t)
VELM_KEY_WRITE(set_uint_c, zel_conf2_set_uint, std::uint32_t)
VELM_KEY_WRITE(set_uint64_c, zel_conf2_set_uint64, std::uint64_t)

#undef VELM_KEY_WRITE

bool Settings::set_boolean(const std::string& key, bool value) const {
  auto k = text_or_throw(key);
  return _lib().zel_conf2_set_boolean(handle(), k.c_str(), value ? 1 : 0) != 0;
}

// Both texts are converted before the call, so a value that cannot be converted throws with
// nothing sent to the library.
#define VELM_TEXT_WRITE(method, function)                                         \
  bool Settings::method(const std::string& key, const std::string& value) const { \
    auto k = text_or_throw(key);                                                  \
    auto v = text_or_throw(value);                                                \
    return _lib().function(handle(), k.c_str(), v.c_str()) != 0;                  \
  }

VELM_TEXT_WRITE(range_check, zel_conf2_range_check)
VELM_TEXT_WRITE(set_value, zel_conf2_set_value)
VELM_TEXT_WRITE(set_string, zel_conf2_set_string)

#undef VELM_TEXT_WRITE

void Settings::reset(const std::string& key) const {
  auto k = text_or_throw(key);
  _lib().zel_conf2_reset(handle(), k.c_str());
}

bool Settings::set_strv(const std::string& key,
                        const std::vector<std::optional<std::string>>& value) const {
  auto k = text_or_throw(key);
  std::vector<std::optional<std::string>> texts;
  texts.reserve(value.size());
  for (const auto& v : value) texts.push_back(_to_c_str(v));
  // One extra slot stays null as the end mark; an empty list is therefore sent as an array holding
  // a single null.
  std::vector<char*> array(texts.size() + 1, nullptr);
  // Pointers are taken only once texts is complete, and it must not change until the call returns,
  // since array merely points into its strings. For {"a", absent, "b"} the array is a, null, b,
  // null.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i]) array[i] = texts[i]->data();
  }
  return _lib().zel_conf2_set_strv(handle(), k.c_str(), array.data()) != 0;
}

bool Settings::set_strv(const std::string& key, const std::vector<std::string>& value) const {
  // Naming the optional element type selects the other overload, which does the work; without it
  // this function would call itself.
  return set_strv(key, std::vector<std::optional<std::string>>(value.begin(), value.end()));
}

// ---- Change notification

unsigned long Settings::connect_changed(Callback callback, const std::optional<std::string>& key) {
  // An empty key means the whole group: "volume" gives "changed:volume", while absent or "" gives
  // plain "changed".
  std::string signal = key && !key->empty() ? "changed:" + *key : "changed";
  auto name = text_or_throw(signal);
  // Checked before anything is registered, so a released object throws without leaving an entry
  // behind.
  ZSettingsPtr ptr = handle();
  if (!guard_) guard_ = guard_of(ptr);
  auto entry = std::make_shared<CallbackEntry>(CallbackEntry{std::move(callback), guard_});
  std::uint64_t token;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    token = r.next_token++;
    // The entry must be in the registry before the library is told of the connection, because a
    // change may be delivered before the connect call returns and would otherwise find no token.
    r.entries.emplace(token, entry);
  }
  {
    std::lock_guard lock(guard_->mutex);
    guard_->tokens.push_back(token);
  }
  // The token stands in for the closure a C callback cannot carry; the caller's own user data
  // stays null.
  unsigned long id = _lib().zel_conf2_connect_signal(
      ptr, name.c_str(), reinterpret_cast<ZCallBack>(&Settings::deliver),
      reinterpret_cast<void*>(static_cast<std::uintptr_t>(token)));
  // Keyed by the library's connection id, whereas deliver searches the registry by token; this map
  // only shares ownership of the entry.
  _callbacks[id] = std::move(entry);
  return id;
}

void Settings::deliver(ZSettingsPtr ptr, const char* key, void* user_data) {
  std::shared_ptr<CallbackEntry> entry;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The pointer is just the token's number and is never dereferenced: token 3 arrives as the
    // pointer value 3.
    auto it = r.entries.find(reinterpret_cast<std::uintptr_t>(user_data));
    if (it == r.entries.end()) return;
    // This shared copy keeps the callback and its guard alive to the end of deliver, even if the
    // callback destroys the owner and its registry entry is erased.
    entry = it->second;
  }
  HandleGuard& guard = *entry->guard;
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard lock(guard.mutex);
    // Testing open and recording the thread happen under one lock. If they were separate, destroy
    // could close the guard and see nobody running in between, then release the handle under a
    // starting callback.
    if (!guard.open) return;
    guard.running.insert(self);
  }
  try {
    // Inside the try block because the conversion can throw too; a null key reaches the callback
    // as an empty string.
    std::string key_text = key ? *_to_py_str(key) : std::string();
    Settings view(ptr, ViewTag{}, entry->guard);
    entry->callback(view, key_text, nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovsettings: change callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "ovsettings: change callback failed\n");
  }
  {
    std::lock_guard lock(guard.mutex);
    // Erases through an iterator to drop a single copy; erasing by value would also remove the
    // outer levels of a nested callback. Both catch blocks lead here, so a failed callback does
    // not leave destroy waiting.
    guard.running.erase(guard.running.find(self));
  }
  // Wakes a destroy on another thread, which then tests again whether only its own callbacks
  // remain.
  guard.idle.notify_all();
}

// ---- Module functions

void reload() { _lib().zel_conf2_reload(); }

std::optional<std::vector<std::string>> list_schemas(const std::string& app,
                                                     const std::string& version) {
  auto a = text_or_throw(app);
  auto v = text_or_throw(version);
  return _unwrap_str_array(_lib().zel_conf2_list_schemas(a.c_str(), v.c_str()));
}

std::optional<std::vector<std::string>> list_applications() {
  return _unwrap_str_array(_lib().zel_conf2_list_applications());
}

std::optional<std::vector<std::string>> list_versions(const std::string& app) {
  auto a = text_or_throw(app);
  return _unwrap_str_array(_lib().zel_conf2_list_versions(a.c_str()));
}

bool save_user_configure(const std::string& path) {
  auto p = text_or_throw(path);
  // Any nonzero result is reported as true, as in the setters.
  return _lib().zel_conf2_save_user_configure(p.c_str()) != 0;
}

bool is_schema(const std::string& id_, const std::string& version) {
  auto i = text_or_throw(id_);
  auto v = text_or_throw(version);
  return _lib().zel_conf2_is_schema(i.c_str(), v.c_str()) != 0;
}

std::vector<std::string> get_all_schemas(const std::string& app, const std::string& version) {
  auto schemas = list_schemas(app, version);
  // Moves the list out of the local optional instead of copying it; after this a caller can no
  // longer tell an absent list from an empty one.
  return schemas ? std::move(*schemas) : std::vector<std::string>{};
}

}  // namespace velm::ovconf
