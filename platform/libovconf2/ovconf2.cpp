// A working layered settings store behind the libovconf2 interface. Schemas (the system layer)
// are read from <root>/schemas/<application>/<version>.json; user values and derived ids (the
// user layer) live in <root>/user.json. <root> is $OVCONF2_DIR, else /etc/ovconf2.
#include "ovconf2.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "notation.h"

// A handle holds names and no pointer to a schema, so it survives a reload. Calls look the schema
// up again and return their empty result if it is gone.
struct ZSettings {
  std::string id;
  std::string version;
};

namespace ovconf2 {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultRoot = "/etc/ovconf2";

// One key as its schema file defines it. parse_key lets a key through only if its default fits its
// type, so readers can convert the default without checking again.
struct KeyDef {
  std::string name;
  std::string type;
  json default_value;
  std::string summary;
  std::string description;
  // Both bounds are inclusive and stay JSON numbers, so 64-bit integers lose nothing before they
  // are compared or printed.
  std::optional<std::pair<json, json>> range;
  json enum_values = json::object();  // nick -> number; empty unless an enumeration
  bool writable = true;

  bool is_enum() const { return !enum_values.empty(); }
};

struct Schema {
  std::string id;
  std::string summary;
  std::string description;
  std::vector<KeyDef> keys;

  // The pointer leads into keys and is good only while the lock is held and the schemas are not
  // reloaded.
  const KeyDef* key(const char* name) const {
    if (!name) return nullptr;
    for (const auto& k : keys) {
      if (k.name == name) return &k;
    }
    return nullptr;
  }
};

// One listener. The handle is borrowed from the caller; destroying it removes its connections
// before the memory goes.
struct Connection {
  unsigned long id;
  ZSettings* handle;
  std::string signal;
  ZChangedCallBack callback;
  void* user_data;
  // Shared with the copies notify makes, so that clearing it on destroy also reaches copies
  // already waiting to be called.
  std::shared_ptr<std::atomic<bool>> alive;
};

// The whole store, one per process. The mutex guards all the other fields, and pointers found in
// them must not be used once it is released.
struct State {
  std::mutex mutex;
  bool loaded = false;
  fs::path root;
  // application -> version -> schemas in file order
  std::map<std::string, std::map<std::string, std::vector<Schema>>> apps;
  // Two objects: "values" maps version, id and key to a value; "extends" maps version and new id
  // to the id it was derived from.
  json user;
  bool user_writable = true;  // false when user.json exists but does not parse
  unsigned long next_connection = 1;
  std::vector<Connection> connections;
};

State& state() {
  static State* s = new State;  // callbacks may run during exit
  return *s;
}

using Lock = std::unique_lock<std::mutex>;

void warn(const std::string& message) { std::fprintf(stderr, "libovconf2: %s\n", message.c_str()); }

// The application is the id up to its first dot: "foo.bar.baz" gives "foo", and an id without a
// dot is its own application.
std::string app_of(const std::string& id) { return id.substr(0, id.find('.')); }

// A file that cannot be opened and one that does not parse both give no value; broken tells them
// apart, so the caller can protect a damaged user file from being overwritten.
std::optional<json> read_json(const fs::path& path, bool& broken) {
  broken = false;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    broken = true;
    warn(path.string() + ": " + e.what());
    return std::nullopt;
  }
}

// Writes through a temporary file in the same directory, then renames it into place.
bool write_json(const fs::path& path, const json& value) {
  std::error_code ec;
  // The error code is not looked at here: if the directory is missing after this, the open below
  // fails.
  fs::create_directories(path.parent_path(), ec);
  std::string text = value.dump(4) + "\n";
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(getpid());
  // The process id keeps two processes from sharing a temporary file, and O_NOFOLLOW refuses a
  // symbolic link in its place.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as failure. In the next two lines the call stands left of "&& ok" so that
  // it runs even after an earlier failure; otherwise the descriptor would leak.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

std::optional<KeyDef> parse_key(const std::string& name, const json& j) {
  KeyDef k;
  k.name = name;
  k.enum_values = j.value("enum", json::object());
  // An enumeration defaults to type "s" because its value is stored as the nick. For other keys a
  // missing type becomes empty, which fits_type refuses, so the key is malformed.
  k.type = j.value("type", k.is_enum() ? "s" : "");
  k.summary = j.value("summary", "");
  k.description = j.value("description", "");
  k.writable = j.value("writable", true);
  if (!j.contains("default") || !fits_type(j["default"], k.type)) return std::nullopt;
  k.default_value = j["default"];
  // The default of an enumeration must itself be one of the nicks.
  if (k.is_enum() && (k.type != "s" || !k.enum_values.contains(k.default_value.get<std::string>())))
    return std::nullopt;
  if (j.contains("range")) {
    const auto& r = j["range"];
    if (!r.is_array() || r.size() != 2 || !r[0].is_number() || !r[1].is_number())
      return std::nullopt;
    k.range = std::make_pair(r[0], r[1]);
  }
  return k;
}

// Adds the schemas of one file to the store. A malformed key is dropped with a warning and its
// schema stays; a JSON error elsewhere ends the file, keeping the schemas already added.
void load_schema_file(State& s, const std::string& app, const std::string& version,
                      const fs::path& path) {
  bool broken;
  auto doc = read_json(path, broken);
  if (!doc) return;
  // Creates the version even when the file lists no schemas, so it still shows up among the
  // application's versions.
  auto& schemas = s.apps[app][version];
  try {
    const json list = doc->value("schemas", json::array());
    for (const auto& j : list) {
      Schema schema;
      schema.id = j.at("id").get<std::string>();
      // find_schema derives the application from the id, so a schema filed under another
      // application could not be found.
      if (app_of(schema.id) != app) {
        warn(path.string() + ": " + schema.id + " does not belong to " + app);
        continue;
      }
      schema.summary = j.value("summary", "");
      schema.description = j.value("description", "");
      // Named on purpose: items() refers to the object it walks, and a temporary could be gone
      // before the loop ends.
      const json keys = j.value("keys", json::object());
      for (const auto& [name, def] : keys.items()) {
        if (auto k = parse_key(name, def)) {
          schema.keys.push_back(std::move(*k));
        } else {
          warn(path.string() + ": key " + name + " of " + schema.id + " is malformed");
        }
      }
      schemas.push_back(std::move(schema));
    }
  } catch (const json::exception& e) {
    warn(path.string() + ": " + e.what());
  }
}

// Id and version must match exactly; there is no fallback to another version. Reloading, or adding
// a schema to the same version, can invalidate the returned pointer.
const Schema* find_schema(const State& s, const std::string& id, const std::string& version) {
  auto a = s.apps.find(app_of(id));
  if (a == s.apps.end()) return nullptr;
  auto v = a->second.find(version);
  if (v == a->second.end()) return nullptr;
  for (const auto& schema : v->second) {
    if (schema.id == id) return &schema;
  }
  return nullptr;
}

// Rebuilds the store from disk with the lock held by the caller. The root is worked out anew, and
// every schema pointer taken earlier becomes invalid. A missing schemas directory leaves the store
// empty.
void load_files(State& s) {
  const char* env = std::getenv("OVCONF2_DIR");
  s.root = env && *env ? env : kDefaultRoot;
  s.apps.clear();
  std::error_code ec;
  for (const auto& app_dir : fs::directory_iterator(s.root / "schemas", ec)) {
    if (!app_dir.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(app_dir.path(), ec)) {
      if (file.path().extension() != ".json") continue;
      // The path supplies both names: schemas/foo/1.0.json is application "foo", version "1.0", as
      // stem() removes the last extension only.
      load_schema_file(s, app_dir.path().filename(), file.path().stem(), file.path());
    }
  }
  bool broken;
  auto user = read_json(s.root / "user.json", broken);
  // While user.json is damaged, setters refuse to save, so its contents stay on disk for repair.
  s.user_writable = !broken;
  s.user = user && user->is_object() ? *user : json::object();
  // Both members are made objects here, because user_value reads "values" with at() and the
  // writers index into it.
  if (!s.user.contains("values") || !s.user["values"].is_object())
    s.user["values"] = json::object();
  if (!s.user.contains("extends") || !s.user["extends"].is_object())
    s.user["extends"] = json::object();
  // Derived ids take their template's schema.
  for (const auto& [version, ids] : s.user["extends"].items()) {
    if (!ids.is_object()) continue;
    for (const auto& [new_id, old_id] : ids.items()) {
      // A schema that already exists under the new id wins over the derived one. Entries are taken
      // in file order, so an id derived from a derived id resolves when its template comes first.
      if (!old_id.is_string() || find_schema(s, new_id, version)) continue;
      const Schema* old = find_schema(s, old_id.get<std::string>(), version);
      if (!old) continue;
      // Copied before push_back, which may grow the very vector that old points into.
      Schema copy = *old;
      copy.id = new_id;
      s.apps[app_of(new_id)][version].push_back(std::move(copy));
    }
  }
  s.loaded = true;
}

// Gives the state with the caller's lock taken, reading the files on first use. The caller keeps
// the lock alive for as long as it uses anything found in the state.
State& loaded(Lock& lock) {
  State& s = state();
  lock = Lock(s.mutex);
  if (!s.loaded) load_files(s);
  return s;
}

// Walks version, id and key without creating missing levels. The result is null where the user
// layer has no value, and it points into the user layer, so it ends with the next change there.
const json* user_value(const State& s, const ZSettings& h, const KeyDef& k) {
  const auto& values = s.user.at("values");
  auto v = values.find(h.version);
  if (v == values.end()) return nullptr;
  auto i = v->find(h.id);
  if (i == v->end()) return nullptr;
  auto key = i->find(k.name);
  if (key == i->end()) return nullptr;
  return &*key;
}

// Expects a value that already fits the key's type. Enumerations are checked by nick, other keys
// against their range if they have one.
bool in_range(const KeyDef& k, const json& value) {
  if (k.is_enum()) return value.is_string() && k.enum_values.contains(value.get<std::string>());
  if (!k.range) return true;
  // A double would merge 9007199254740993 with the integer below it. Converting signed and
  // unsigned values separately also keeps large unsigned ones from turning negative.
  auto as_long_double = [](const json& j) {
    if (j.is_number_unsigned()) return static_cast<long double>(j.get<std::uint64_t>());
    if (j.is_number_integer()) return static_cast<long double>(j.get<std::int64_t>());
    return static_cast<long double>(j.get<double>());
  };
  long double v = as_long_double(value);
  return v >= as_long_double(k.range->first) && v <= as_long_double(k.range->second);
}

// A user value that no longer fits the schema is passed over without an error: with a range of 1
// to 10 and a default of 5, a stored 20 reads as 5.
json effective(const State& s, const ZSettings& h, const KeyDef& k) {
  const json* u = user_value(s, h, k);
  if (u && fits_type(*u, k.type) && in_range(k, *u)) return *u;
  return k.default_value;
}

// ---- Results that stay the library's

struct Kept {
  // Owns the characters that the returned pointers lead to, so both vectors of a slot are replaced
  // together.
  std::vector<std::string> strings;
  std::vector<char*> pointers;
};

// Hands out 64 slots in turn, per thread. A returned text or list stays valid until the same
// thread has received 64 more, and callers must not free it.
Kept& next_kept() {
  thread_local std::array<Kept, 64> ring;
  thread_local std::size_t next = 0;
  Kept& k = ring[next];
  next = (next + 1) % ring.size();
  return k;
}

// An absent value returns null without using up a slot.
char* keep(std::optional<std::string> s) {
  if (!s) return nullptr;
  Kept& k = next_kept();
  k.strings.assign(1, std::move(*s));
  k.pointers.clear();
  return k.strings[0].data();
}

char** keep_list(std::optional<std::vector<std::string>> list) {
  if (!list) return nullptr;
  Kept& k = next_kept();
  k.strings = std::move(*list);
  k.pointers.clear();
  // Pointers are collected once the strings are in their final place. An empty list still gives an
  // array, holding just the null, which tells it from a null result.
  for (auto& s : k.strings) k.pointers.push_back(s.data());
  k.pointers.push_back(nullptr);
  return k.pointers.data();
}

// ---- Change delivery

// Calls, outside the lock, every live connection of the group for this key. The key is a copy:
// a listener that reloads frees the schema the caller's name lives in.
void notify(Lock& lock, const ZSettings& h, const std::string key) {
  State& s = state();
  // Copied because a callback may connect or destroy handles, which changes the list while this
  // loop would be walking it.
  std::vector<Connection> due;
  for (const auto& c : s.connections) {
    // Groups are matched by id and version, not by handle, so a write through one handle reaches
    // listeners on others.
    if (c.handle->id != h.id || c.handle->version != h.version) continue;
    if (c.signal == "changed" || c.signal == "changed:" + key) due.push_back(c);
  }
  // The mutex is not recursive: a callback that reads a setting would deadlock if it were still
  // held. The caller gets its lock back released.
  lock.unlock();
  for (const auto& c : due) {
    // Checked just before the call, so a handle destroyed by an earlier callback in this loop is
    // skipped.
    if (c.alive->load()) c.callback(c.handle, key.c_str(), c.user_data);
  }
}

// Writes a user value after the key's checks; saves the user layer, then tells the listeners.
int write_value(ZSettings* h, const char* key, std::optional<json> value) {
  // An absent value is how a failed parse arrives here, and it is refused like a missing handle.
  if (!h || !value) return 0;
  Lock lock;
  State& s = loaded(lock);
  const Schema* schema = find_schema(s, h->id, h->version);
  const KeyDef* k = schema ? schema->key(key) : nullptr;
  if (!k || !k->writable || !s.user_writable) return 0;
  if (!fits_type(*value, k->type) || !in_range(*k, *value)) return 0;
  // The whole user layer is saved, since the assignment may also create the version and id levels.
  // If the file cannot be written, memory goes back to match the disk.
  json before = s.user;
  s.user["values"][h->version][h->id][k->name] = *value;
  if (!write_json(s.root / "user.json", s.user)) {
    s.user = std::move(before);
    return 0;
  }
  // Listeners run before the setter returns, and they are told even when the new value equals the
  // old one.
  notify(lock, *h, k->name);
  return 1;
}

// The common path of the getters: finds the key and passes it with its value to read. A missing
// handle, schema or key gives none. read runs under the lock, so it must not call back into the
// library, and it must return copies.
template <class Result, class Read>
Result read_key(ZSettings* h, const char* key, bool use_default, Result none, Read read) {
  if (!h) return none;
  Lock lock;
  State& s = loaded(lock);
  const Schema* schema = find_schema(s, h->id, h->version);
  const KeyDef* k = schema ? schema->key(key) : nullptr;
  if (!k) return none;
  return read(*k, use_default ? k->default_value : effective(s, *h, *k));
}

// The type tag must match exactly: the int getter on an "x" key gives 0, the same as for a missing
// key or a stored 0.
template <class T>
T read_number(ZSettings* h, const char* key, bool use_default, const char* type) {
  return read_key<T>(h, key, use_default, T{}, [&](const KeyDef& k, const json& v) {
    return k.type == type ? v.get<T>() : T{};
  });
}

// Turns the stored nick into its number. A key that is not an enumeration gives 0.
int read_enum(ZSettings* h, const char* key, bool use_default) {
  return read_key<int>(h, key, use_default, 0, [](const KeyDef& k, const json& v) {
    return k.is_enum() ? k.enum_values.value(v.get<std::string>(), 0) : 0;
  });
}

char* read_string(ZSettings* h, const char* key, bool use_default) {
  // keep runs after read_key has released the lock; it needs none because its slots belong to the
  // thread.
  return keep(read_key<std::optional<std::string>>(
      h, key, use_default, std::nullopt, [](const KeyDef& k, const json& v) {
        return k.type == "s" ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
      }));
}

char** read_strv(ZSettings* h, const char* key, bool use_default) {
  return keep_list(read_key<std::optional<std::vector<std::string>>>(
      h, key, use_default, std::nullopt, [](const KeyDef& k, const json& v) {
        return k.type == "as" ? std::optional(v.get<std::vector<std::string>>()) : std::nullopt;
      }));
}

// Works for keys of any type, printing the value in the notation that the generic setter parses.
char* read_text(ZSettings* h, const char* key, bool use_default) {
  return keep(read_key<std::optional<std::string>>(
      h, key, use_default, std::nullopt,
      [](const KeyDef& k, const json& v) { return std::optional(print_value(v, k.type)); }));
}

// A key's metadata text.
template <class Field>
char* key_text(ZSettings* h, const char* key, Field field) {
  return keep(read_key<std::optional<std::string>>(
      h, key, false, std::nullopt,
      [&](const KeyDef& k, const json&) { return std::optional<std::string>(field(k)); }));
}

// A missing schema gives null, while a schema without the text gives an empty string. The text is
// copied into a kept slot before the lock goes.
template <class Field>
char* schema_text(ZSettings* h, Field field) {
  if (!h) return nullptr;
  Lock lock;
  State& s = loaded(lock);
  const Schema* schema = find_schema(s, h->id, h->version);
  return schema ? keep(field(*schema)) : nullptr;
}

// The key's type for a typed setter, or nullptr when the key does not exist.
std::optional<std::string> type_of(ZSettings* h, const char* key) {
  return read_key<std::optional<std::string>>(
      h, key, false, std::nullopt,
      [](const KeyDef& k, const json&) { return std::optional(k.type); });
}

// The lock is released between the type lookup and the write, so a reload may come in between.
// write_value therefore looks the key up again and repeats the fit check.
template <class T>
int write_typed(ZSettings* h, const char* key, const char* type, T value) {
  auto t = type_of(h, key);
  if (!t || *t != type) return 0;
  return write_value(h, key, json(value));
}

// Opens a group only if its schema exists. The caller owns the handle and gives it back through
// zel_conf2_zsettings_destroy.
ZSettings* open_handle(const char* id, const char* version) {
  if (!id || !version) return nullptr;
  Lock lock;
  State& s = loaded(lock);
  if (!find_schema(s, id, version)) return nullptr;
  return new ZSettings{id, version};
}

// Takes a copy of all effective values of a group, so it can be compared after a reload. A group
// without a schema gives an empty map.
std::map<std::string, json> values_of(const State& s, const ZSettings& h) {
  std::map<std::string, json> out;
  if (const Schema* schema = find_schema(s, h.id, h.version)) {
    for (const auto& k : schema->keys) out[k.name] = effective(s, h, k);
  }
  return out;
}

}  // namespace
}  // namespace ovconf2

using namespace ovconf2;

extern "C" {

ZSettings* zel_conf2_new(const char* id, const char* version) { return open_handle(id, version); }

void zel_conf2_zsettings_destroy(ZSettings* settings) {
  if (!settings) return;
  {
    // Connections are marked dead and removed before the handle is deleted. The state is used
    // directly, as closing a handle is no reason to load the files.
    Lock lock(state().mutex);
    auto& cs = state().connections;
    for (auto it = cs.begin(); it != cs.end();) {
      if (it->handle == settings) {
        it->alive->store(false);
        it = cs.erase(it);
      } else {
        ++it;
      }
    }
  }
  delete settings;
}

// Needs no lock: it reads the handle alone, whose names are set when it is opened.
char* zel_conf2_get_id(ZSettings* settings) { return settings ? keep(settings->id) : nullptr; }

char* zel_conf2_get_version(ZSettings* settings) {
  return settings ? keep(settings->version) : nullptr;
}

// Appends the name to the id and keeps the version: "foo.bar" with "baz" opens "foo.bar.baz", or
// gives null if that has no schema.
ZSettings* zel_conf2_get_child(ZSettings* settings, const char* name) {
  if (!settings || !name) return nullptr;
  return open_handle((settings->id + "." + name).c_str(), settings->version.c_str());
}

char** zel_conf2_list_children(ZSettings* settings) {
  if (!settings) return nullptr;
  Lock lock;
  State& s = loaded(lock);
  if (!find_schema(s, settings->id, settings->version)) return nullptr;
  std::vector<std::string> names;
  const std::string prefix = settings->id + ".";
  // The indexing adds nothing here, since the schema found above proves that both levels exist.
  for (const auto& schema : s.apps[app_of(settings->id)][settings->version]) {
    if (schema.id.rfind(prefix, 0) != 0) continue;
    std::string rest = schema.id.substr(prefix.size());
    // Direct children only: below "foo", the schema "foo.a" is listed as "a" and "foo.a.b" is left
    // out, even if "foo.a" has no schema of its own.
    if (!rest.empty() && rest.find('.') == std::string::npos) names.push_back(rest);
  }
  return keep_list(std::move(names));
}

char** zel_conf2_list_keys(ZSettings* settings) {
  if (!settings) return nullptr;
  Lock lock;
  State& s = loaded(lock);
  const Schema* schema = find_schema(s, settings->id, settings->version);
  if (!schema) return nullptr;
  std::vector<std::string> names;
  // Names come in schema file order, which ordered_json preserves.
  for (const auto& k : schema->keys) names.push_back(k.name);
  return keep_list(std::move(names));
}

// An enumeration gives text such as {low : 0, high : 1}, a ranged key its two bounds such as 1,10,
// and a key with neither gives null.
char* zel_conf2_get_range(ZSettings* settings, const char* key) {
  return keep(read_key<std::optional<std::string>>(
      settings, key, false, std::nullopt,
      [](const KeyDef& k, const json&) -> std::optional<std::string> {
        if (k.is_enum()) {
          std::string out = "{";
          for (const auto& [nick, number] : k.enum_values.items()) {
            // The text starts with the brace, so a length above one means an entry is already
            // there.
            if (out.size() > 1) out += ", ";
            out += nick + " : " + number.dump();
          }
          return out + "}";
        }
        if (!k.range) return std::nullopt;
        return print_value(k.range->first, k.type) + "," + print_value(k.range->second, k.type);
      }));
}

// Tests a text without storing it: it must parse for the key's type and lie in its range. Whether
// the key is writable plays no part.
int zel_conf2_range_check(ZSettings* settings, const char* key, const char* value) {
  if (!value) return 0;
  return read_key<int>(settings, key, false, 0, [&](const KeyDef& k, const json&) {
    auto v = parse_value(value, k.type);
    return v && in_range(k, *v) ? 1 : 0;
  });
}

int zel_conf2_set_value(ZSettings* settings, const char* key, const char* value) {
  auto type = type_of(settings, key);
  if (!type || !value) return 0;
  // The type decides how the text is read. A text that does not parse becomes an absent value,
  // which write_value refuses.
  return write_value(settings, key, parse_value(value, *type));
}

char* zel_conf2_get_value(ZSettings* settings, const char* key) {
  return read_text(settings, key, false);
}

char* zel_conf2_get_default_value(ZSettings* settings, const char* key) {
  return read_text(settings, key, true);
}

int zel_conf2_set_boolean(ZSettings* settings, const char* key, int value) {
  // The comparison makes a bool, which is stored as a JSON boolean; the int itself would be a
  // number and fail the check for "b".
  return write_typed(settings, key, "b", value != 0);
}

int zel_conf2_get_boolean(ZSettings* settings, const char* key) {
  return read_number<bool>(settings, key, false, "b") ? 1 : 0;
}

int zel_conf2_get_default_boolean(ZSettings* settings, const char* key) {
  return read_number<bool>(settings, key, true, "b") ? 1 : 0;
}

// The setter and the two getters of one numeric kind.
#define OVCONF2_NUMERIC_KIND(kind, ctype, tag)                                  \
  int zel_conf2_set_##kind(ZSettings* settings, const char* key, ctype value) { \
    return write_typed(settings, key, tag, value);                              \
  }                                                                             \
  ctype zel_conf2_get_##kind(ZSettings* settings, const char* key) {            \
    return read_number<ctype>(settings, key, false, tag);                       \
  }                                                                             \
  ctype zel_conf2_get_default_##kind(ZSettings* settings, const char* key) {    \
    return read_number<ctype>(settings, key, true, tag);                        \
  }

// A whole number in a schema or user file is valid for "d" too, and the getters convert it to
// double.
OVCONF2_NUMERIC_KIND(double, double, "d")
int zel_conf2_set_enum(ZSettings* settings, const char* key, int value) {
  auto nick = read_key<std::optional<std::string>>(
      settings, key, false, std::nullopt,
      [&](const KeyDef& k, const json&) -> std::optional<std::string> {
        // The number is turned into a nick before it is stored. If two nicks share a number, the
        // first in the schema wins. A key that is not an enumeration has no nicks, so the call
        // returns 0.
        for (const auto& [n, number] : k.enum_values.items()) {
          if (number == value) return n;
        }
        return std::nullopt;
      });
  if (!nick) return 0;
  return write_value(settings, key, json(*nick));
}

int zel_conf2_get_enum(ZSettings* settings, const char* key) {
  return read_enum(settings, key, false);
}

int zel_conf2_get_default_enum(ZSettings* settings, const char* key) {
  return read_enum(settings, key, true);
}

// The tag has to match the width: these setters refuse a key of another numeric type even when the
// value would fit it.
OVCONF2_NUMERIC_KIND(int, int, "i")
OVCONF2_NUMERIC_KIND(int64, long, "x")
OVCONF2_NUMERIC_KIND(uint, unsigned int, "u")
OVCONF2_NUMERIC_KIND(uint64, unsigned long, "t")

#undef OVCONF2_NUMERIC_KIND

int zel_conf2_set_string(ZSettings* settings, const char* key, const char* value) {
  // Must come first, because building a std::string from a null pointer is undefined.
  if (!value) return 0;
  return write_typed(settings, key, "s", std::string(value));
}

char* zel_conf2_get_string(ZSettings* settings, const char* key) {
  return read_string(settings, key, false);
}

char* zel_conf2_get_default_string(ZSettings* settings, const char* key) {
  return read_string(settings, key, true);
}

int zel_conf2_set_strv(ZSettings* settings, const char* key, char** values) {
  if (!values) return 0;
  std::vector<std::string> list;
  // Reads up to the null entry, so the array must have one. An array with nothing before it stores
  // an empty list.
  for (std::size_t i = 0; values[i]; ++i) list.emplace_back(values[i]);
  return write_typed(settings, key, "as", list);
}

char** zel_conf2_get_strv(ZSettings* settings, const char* key) {
  return read_strv(settings, key, false);
}

char** zel_conf2_get_default_strv(ZSettings* settings, const char* key) {
  return read_strv(settings, key, true);
}

// Null means the key was not found; a key whose schema gives no description yields an empty text.
char* zel_conf2_get_descrition(ZSettings* settings, const char* key) {
  return key_text(settings, key, [](const KeyDef& k) { return k.description; });
}

char* zel_conf2_get_summary(ZSettings* settings, const char* key) {
  return key_text(settings, key, [](const KeyDef& k) { return k.summary; });
}

char* zel_conf2_get_type(ZSettings* settings, const char* key) {
  return key_text(settings, key, [](const KeyDef& k) { return k.type; });
}

void zel_conf2_reset(ZSettings* settings, const char* key) {
  if (!settings || !key) return;
  Lock lock;
  State& s = loaded(lock);
  const Schema* schema = find_schema(s, settings->id, settings->version);
  const KeyDef* k = schema ? schema->key(key) : nullptr;
  // With no user value there is nothing to undo, so the file is not written and no listener is
  // called.
  if (!k || !k->writable || !s.user_writable || !user_value(s, *settings, *k)) return;
  json before = s.user;
  // user_value has just found the entry, so this indexing creates no new levels. Reads fall back
  // to the default from here on.
  s.user["values"][settings->version][settings->id].erase(k->name);
  if (!write_json(s.root / "user.json", s.user)) {
    s.user = std::move(before);
    return;
  }
  notify(lock, *settings, k->name);
}

// Reports the schema's flag alone. A write can still be refused while user.json does not parse.
int zel_conf2_is_writable(ZSettings* settings, const char* key) {
  return read_key<int>(settings, key, false, 0,
                       [](const KeyDef& k, const json&) { return k.writable ? 1 : 0; });
}

int zel_conf2_has_key(ZSettings* settings, const char* key) {
  return read_key<int>(settings, key, false, 0, [](const KeyDef&, const json&) { return 1; });
}

unsigned long zel_conf2_connect_signal(ZSettings* settings, const char* signal, ZCallBack callback,
                                       void* user_data) {
  if (!settings || !signal || !callback) return 0;
  std::string name = signal;
  // Accepts "changed" for the whole group or "changed:" with a key name. The key is not looked up,
  // so an unknown one connects and is not called while the key is missing.
  if (name != "changed" && name.rfind("changed:", 0) != 0) return 0;
  Lock lock;
  State& s = loaded(lock);
  // Numbering starts at 1, which leaves 0 free to mean failure.
  unsigned long id = s.next_connection++;
  // The callback is stored as a ZChangedCallBack and called with the handle, the key and
  // user_data, so the function passed in must really have that form.
  s.connections.push_back(Connection{id, settings, name,
                                     reinterpret_cast<ZChangedCallBack>(callback), user_data,
                                     std::make_shared<std::atomic<bool>>(true)});
  return id;
}

void zel_conf2_reload(void) {
  Lock lock;
  State& s = loaded(lock);
  // Connected groups are compared before and after, so their listeners hear what changed.
  std::map<std::pair<std::string, std::string>, std::map<std::string, json>> before;
  for (const auto& c : s.connections) {
    // Several connections on one group share one snapshot. Without this, the same change would be
    // delivered once for each of them.
    auto group = std::make_pair(c.handle->id, c.handle->version);
    if (!before.count(group)) before[group] = values_of(s, *c.handle);
  }
  load_files(s);
  // Holds copies of the names, since a listener may destroy the handles or reload again while the
  // list is being worked through.
  std::vector<std::pair<ZSettings, std::string>> changes;
  for (const auto& [group, old_values] : before) {
    ZSettings h{group.first, group.second};
    auto now = values_of(s, h);
    // Walks the new values, so a new key counts as a change, while a key that has vanished is not
    // reported.
    for (const auto& [key, value] : now) {
      auto it = old_values.find(key);
      if (it == old_values.end() || it->second != value) changes.emplace_back(h, key);
    }
  }
  for (const auto& [h, key] : changes) {
    notify(lock, h, key);
    // notify returns with the lock released, and it needs it held again for the next change.
    lock.lock();
  }
}

// Null means the application or version is unknown; a known version without schemas gives an empty
// list. Derived ids are listed with the rest.
char** zel_conf2_list_schemas(const char* app, const char* version) {
  if (!app || !version) return nullptr;
  Lock lock;
  State& s = loaded(lock);
  auto a = s.apps.find(app);
  if (a == s.apps.end()) return nullptr;
  auto v = a->second.find(version);
  if (v == a->second.end()) return nullptr;
  std::vector<std::string> ids;
  for (const auto& schema : v->second) ids.push_back(schema.id);
  return keep_list(std::move(ids));
}

// The path is a directory that receives one <application>.json for each application. It gets
// effective values, so defaults are written out along with the user's own.
int zel_conf2_save_user_configure(const char* path) {
  if (!path) return 0;
  Lock lock;
  State& s = loaded(lock);
  bool ok = true;
  for (const auto& [app, versions] : s.apps) {
    json doc = {{"application", app}, {"versions", json::object()}};
    for (const auto& [version, schemas] : versions) {
      json& out = doc["versions"][version];
      out = json::object();
      for (const auto& schema : schemas) {
        ZSettings h{schema.id, version};
        // Valid until the next member is added to out, because ordered_json keeps its members in a
        // vector. It is filled at once and not kept.
        json& group = out[schema.id];
        group = json::object();
        for (const auto& k : schema.keys) group[k.name] = effective(s, h, k);
      }
    }
    // The write stands left of "&& ok", so one failure does not keep the remaining applications
    // from being saved.
    ok = write_json(fs::path(path) / (app + ".json"), doc) && ok;
  }
  return ok ? 1 : 0;
}

// Creates a second group with the schema of an existing one. The template must exist and the new
// id must be free in that version. User values are not taken over, so a new group normally starts
// from the defaults.
ZSettings* zel_conf2_new_extends_id(const char* old_id, const char* new_id, const char* version) {
  if (!old_id || !new_id || !version || !*new_id) return nullptr;
  Lock lock;
  State& s = loaded(lock);
  const Schema* old = find_schema(s, old_id, version);
  if (!old || find_schema(s, new_id, version) || !s.user_writable) return nullptr;
  json before = s.user;
  s.user["extends"][version][new_id] = old_id;
  // Saved before the schema is added in memory, so a failed write leaves no group that would
  // vanish at the next load.
  if (!write_json(s.root / "user.json", s.user)) {
    s.user = std::move(before);
    return nullptr;
  }
  Schema copy = *old;
  copy.id = new_id;
  // The new id may name another application than the template does; the indexing then creates that
  // application or version.
  s.apps[app_of(new_id)][version].push_back(std::move(copy));
  return new ZSettings{new_id, version};
}

int zel_conf2_is_schema(const char* id, const char* version) {
  if (!id || !version) return 0;
  Lock lock;
  // loaded fills the lock declared above, which keeps the lookup guarded until the function
  // returns.
  return find_schema(loaded(lock), id, version) ? 1 : 0;
}

char* zel_conf2_get_schema_summary(ZSettings* settings) {
  return schema_text(settings, [](const Schema& s) { return s.summary; });
}

char* zel_conf2_get_schema_desription(ZSettings* settings) {
  return schema_text(settings, [](const Schema& s) { return s.description; });
}

char** zel_conf2_list_applications(void) {
  Lock lock;
  State& s = loaded(lock);
  std::vector<std::string> names;
  // The map keeps applications sorted by name, and those that exist through a derived id alone are
  // included.
  for (const auto& [app, versions] : s.apps) names.push_back(app);
  return keep_list(std::move(names));
}

char** zel_conf2_list_versions(const char* app) {
  if (!app) return nullptr;
  Lock lock;
  State& s = loaded(lock);
  auto a = s.apps.find(app);
  if (a == s.apps.end()) return nullptr;
  std::vector<std::string> versions;
  // Versions are sorted as text, not as numbers: "1.10" comes before "1.9".
  for (const auto& [version, schemas] : a->second) versions.push_back(version);
  return keep_list(std::move(versions));
}

}  // extern "C"
