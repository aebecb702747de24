/*
 * Converts install records between JSON and InstallRecord, and rebuilds stored ones without going
 * through the struct. Reading checks the type of each known key with a small helper, and every
 * mismatch ends in wrong_type. Writing has one builder per kind, where the order of the
 * assignments is the order of the keys in the result. The rebuilding functions copy old values
 * without checking their types, so only read_record tells whether such a record is well formed.
 * Files are read through ConfigManager alone, and no function here writes one.
 */
#include "common/records/install_record.h"

#include <fmt/format.h>

#include "common/errors/errors.h"
#include "common/json/json.h"
#include "common/text/utf8.h"
#include "common/utils/config_manager.h"

namespace velm::records {
namespace {

// Never returns, so the helpers use it as a guard and then read the value as the type just
// checked.
[[noreturn]] void wrong_type(const std::string& key, const Json& value, const char* wanted) {
  throw JsonTypeError(
      fmt::format("install record: \"{}\" must be {}, not {}", key, wanted, value.type_name()));
}

std::string text(const std::string& key, const Json& v) {
  if (!v.is_string()) wrong_type(key, v, "text");
  return v.get<std::string>();
}

// A null gives the same empty optional as a missing key, so the two can't be told apart after
// reading.
std::optional<std::string> text_or_null(const std::string& key, const Json& v) {
  if (v.is_null()) return std::nullopt;
  return text(key, v);
}

bool flag(const std::string& key, const Json& v) {
  if (!v.is_boolean()) wrong_type(key, v, "true or false");
  return v.get<bool>();
}

std::vector<std::string> texts(const std::string& key, const Json& v) {
  if (!v.is_array()) wrong_type(key, v, "a list of texts");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    // The item is passed rather than the list, so the message reports the type of the bad element:
    // ["a", 3] is refused because of the number, not because of the array.
    if (!item.is_string()) wrong_type(key, item, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Begins as an explicit array so that an empty list is stored as [], where a default Json would be
// null.
Json list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

}  // namespace

bool is_special_key(std::string_view key) {
  return key == DKMS_CONTAINER || key == SHADOW_DRIVER || key == E7U1_DRIVER;
}

// Types are tested before values are read, so a malformed record gives false instead of an
// exception. A list in "container_file" decides alone, even an empty one; otherwise "upgrade" must
// be a real boolean, and the text "true" doesn't count.
bool is_full_record(const Json& record) {
  if (!record.is_object()) return false;
  const auto cf = record.find("container_file");
  if (cf != record.end() && cf->is_array()) return true;
  const auto up = record.find("upgrade");
  return up != record.end() && up->is_boolean() && up->get<bool>();
}

InstallRecord read_record(const Json& record) {
  if (!record.is_object()) wrong_type("<record>", record, "an object");
  InstallRecord r;
  // Keys outside this chain are skipped without an error, so they are lost when the struct is
  // written back by one of the builders.
  for (const auto& [key, v] : record.items()) {
    if (key == "version") {
      r.version = text_or_null(key, v);
    } else if (key == "upgrade") {
      r.upgrade = flag(key, v);
    } else if (key == "base_env") {
      r.base_env = text(key, v);
    } else if (key == "package_size") {
      r.package_size = text_or_null(key, v);
    } else if (key == "path") {
      r.path = text(key, v);
    } else if (key == "driver") {
      r.driver = flag(key, v);
    } else if (key == "dkms") {
      r.dkms = flag(key, v);
    } else if (key == "file") {
      r.file = texts(key, v);
    } else if (key == "container_file") {
      // Both stored forms end up in one list: "" gives no entries, "/a" gives one, and an array
      // gives its items. The flag is what still tells "" from [] afterwards.
      r.container_file_is_text = v.is_string();
      if (v.is_string()) {
        r.container_file.clear();
        if (!v.get_ref<const std::string&>().empty())
          r.container_file.push_back(v.get<std::string>());
      } else {
        r.container_file = texts(key, v);
      }
    } else if (key == "desktop_files") {
      r.desktop_files = texts(key, v);
    } else if (key == "kos") {
      // Even an empty list sets the optional, so package_record writes "kos" again for a record
      // that had it and omits it for one that did not.
      r.kos = texts(key, v);
    }
  }
  return r;
}

// A null document becomes an empty object, so callers can iterate over the members without a test
// of their own.
Json all(const std::filesystem::path& file) {
  Json doc = ConfigManager::get_record_json(file);
  return doc.is_null() ? Json::object() : doc;
}

Json find(const std::string& key, const std::filesystem::path& file) {
  return ConfigManager::get_record_json(file, key);
}

void check_records(Logger& log) {
  // Both reads are made only for the exception they may throw, and their results are dropped.
  // install.json comes first, so it is the one reported when both are damaged. Exceptions other
  // than ConfigFileError pass through unchanged.
  try {
    all();
    ConfigManager::get_record_json(PathManager::RELEASE_JSON);
  } catch (const ConfigFileError& e) {
    const ErrorEntry& entry = VelmErrors::CONFIG_FILE_ERROR;
    throw VelmError(entry, log, fmt::format("{}: {}", entry.message, e.what()));
  }
}

// "container_file" is written as a list whatever container_file_is_text says, so the result always
// counts as a full record, even when `r` was read from an owner record.
Json package_record(const InstallRecord& r) {
  Json out = Json::object();
  out["version"] = text_or_null(r.version);
  out["upgrade"] = r.upgrade;
  out["base_env"] = r.base_env;
  out["package_size"] = text_or_null(r.package_size);
  out["path"] = r.path;
  out["driver"] = r.driver;
  out["dkms"] = r.dkms;
  out["file"] = list(r.file);
  out["container_file"] = list(r.container_file);
  out["desktop_files"] = list(r.desktop_files);
  if (r.kos) out["kos"] = list(*r.kos);
  return out;
}

// "upgrade" is set to true regardless of r.upgrade. package_size, dkms and kos are not stored, so
// reading the record back gives their defaults.
Json upgrade_record(const InstallRecord& r) {
  Json out = Json::object();
  out["version"] = text_or_null(r.version);
  out["upgrade"] = true;
  out["base_env"] = r.base_env;
  out["path"] = r.path;
  out["driver"] = r.driver;
  out["file"] = list(r.file);
  out["container_file"] = list(r.container_file);
  out["desktop_files"] = list(r.desktop_files);
  return out;
}

// r.desktop_files and r.container_file are ignored. The text in "container_file" keeps
// is_full_record from accepting the result, but only while r.upgrade is false, since that value is
// copied as given.
Json owner_record(const InstallRecord& r) {
  Json out = Json::object();
  out["version"] = text_or_null(r.version);
  out["upgrade"] = r.upgrade;
  out["base_env"] = r.base_env;
  out["package_size"] = nullptr;
  out["path"] = r.path;
  out["driver"] = r.driver;
  out["dkms"] = r.dkms;
  out["file"] = list(r.file);
  out["container_file"] = "";
  out["desktop_files"] = list(r.file);
  return out;
}

Json dkms_container_record(const InstallRecord& r) {
  Json out = Json::object();
  out["path"] = r.path;
  out["base_env"] = r.base_env;
  out["upgrade"] = r.upgrade;
  out["driver"] = r.driver;
  out["dkms"] = r.dkms;
  out["file"] = list(r.file);
  out["container_file"] = list(r.container_file);
  out["kos"] = list(r.kos.value_or(std::vector<std::string>{}));
  return out;
}

// The empty list in "container_file" makes is_full_record answer true here, so only is_special_key
// tells this record from an application's.
Json shadow_driver_record(const std::string& path) {
  Json out = Json::object();
  out["path"] = path;
  out["base_env"] = "shadow";
  out["upgrade"] = false;
  out["driver"] = true;
  out["file"] = Json::array();
  out["container_file"] = Json::array();
  return out;
}

namespace {

using Defaults = std::vector<std::pair<const char*, Json>>;

// Walks the table of defaults rather than the old record, which fixes the key order and drops keys
// not in the table. Presence alone decides: with a default of false for "driver", a stored null
// stays null, and only a missing key becomes false.
Json rebuilt(const Json& old, const Defaults& keys) {
  if (!old.is_null() && !old.is_object()) wrong_type("<record>", old, "an object");
  Json out = Json::object();
  for (const auto& [key, fallback] : keys) {
    const bool kept = old.is_object() && old.contains(key);
    out[key] = kept ? old.find(key).value() : fallback;
  }
  return out;
}

}  // namespace

// "kos" is always present in the result, unlike in package_record, which leaves it out when unset.
Json rebuilt_package_record(const Json& old) {
  return rebuilt(old, {{"version", Json()},
                       {"upgrade", false},
                       {"base_env", ""},
                       {"package_size", ""},
                       {"path", ""},
                       {"driver", false},
                       {"dkms", false},
                       {"file", Json::array()},
                       {"container_file", Json::array()},
                       {"desktop_files", Json::array()},
                       {"kos", Json::array()}});
}

Json rebuilt_dkms_container_record(const Json& old, const std::vector<std::string>& kos) {
  Json out = rebuilt(old, {{"path", ""},
                           {"base_env", ""},
                           {"upgrade", false},
                           {"driver", false},
                           {"dkms", false},
                           {"file", ""},
                           {"container_file", ""}});
  // "kos" is not in the table above, so an old value is never carried over. Setting it after the
  // rebuild also makes it the last key.
  out["kos"] = list(kos);
  return out;
}

// Order and duplicates are kept, so each result stands at the index of its source; fs_paths keeps
// the same rule.
std::vector<std::string> stored_paths(const std::vector<std::string>& bytes) {
  std::vector<std::string> out;
  out.reserve(bytes.size());
  for (const auto& b : bytes) out.push_back(utf8::fsdecode(b));
  return out;
}

std::vector<std::string> fs_paths(const std::vector<std::string>& stored) {
  std::vector<std::string> out;
  out.reserve(stored.size());
  for (const auto& s : stored) out.push_back(utf8::fsencode(s));
  return out;
}

}  // namespace velm::records
