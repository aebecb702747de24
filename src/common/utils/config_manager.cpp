#include "common/utils/config_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <string_view>
#include <system_error>

#include "common/fs/atomic_file.h"
#include "common/fs/record_file.h"
#include "common/json/json.h"
#include "common/text/utf8.h"

namespace velm {
namespace {

constexpr const char* kRecordLockDir = ConfigManager::RECORD_LOCK_DIR;

void report(const std::string& msg, Logger* log) {
  if (log) {
    log->error(msg);
  } else {
    std::fprintf(stderr, "%s\n", msg.c_str());
  }
}

// The record's real place for a write; a link that may not be followed is a record-file error,
// reported where the caller logs. A missing directory reaches the caller as it is.
files::RecordPlace place_for_write(const std::filesystem::path& config, Logger* log) {
  try {
    return files::locate_record(config.string());
  } catch (const std::system_error& e) {
    if (e.code().value() != ELOOP && e.code().value() != EISDIR) throw;
    report(e.what(), log);
    throw ConfigFileError(e.what());
  }
}

// The record's text; absent when it (or its directory) does not exist. Bytes that are not
// UTF-8 and every other failure to read are record-file errors naming the path.
std::optional<std::string> read_text(const files::RecordPlace& place) {
  std::optional<std::string> text;
  try {
    text = files::read_record(place);
  } catch (const std::system_error& e) {
    throw ConfigFileError(e.what());
  }
  if (text && !utf8::is_valid(*text))
    throw ConfigFileError(place.path() + ": not valid UTF-8 text");
  return text;
}

std::optional<std::string> read_text(const std::filesystem::path& config) {
  std::optional<files::RecordPlace> place;
  try {
    place = files::find_record(config.string());
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return std::nullopt;
    throw ConfigFileError(e.what());
  }
  if (!place) return std::nullopt;
  return read_text(*place);
}

// The parsed document; absent when the file is missing or malformed.
std::optional<Json> read_document(const std::filesystem::path& config) {
  auto text = read_text(config);
  if (!text) return std::nullopt;
  try {
    return json_loads(*text);
  } catch (const JsonParseError&) {
    return std::nullopt;
  }
}

const Json& require_object(const Json& doc, const std::string& config) {
  if (!doc.is_object()) throw JsonTypeError(config + ": the document is not a JSON object");
  return doc;
}

using JsonLayout = ConfigManager::JsonLayout;

void write_pieces(const files::RecordPlace& place, std::span<const std::string_view> pieces) {
  struct stat st {};
  const bool existed =
      ::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode);
  files::replace_file(place.dir.get(), place.name, pieces, existed ? &st : nullptr,
                      /*sync=*/true, place.path());
}

void write_bytes(const files::RecordPlace& place, const std::string& bytes) {
  const std::string_view whole = bytes;
  write_pieces(place, std::span<const std::string_view>(&whole, 1));
}

void write_document(const files::RecordPlace& place, const Json& doc, JsonLayout layout,
                    std::size_t expected_size = 0) {
  // A value with no JSON form fails before any write.
  write_bytes(place, layout == JsonLayout::kCompact ? json_dumps_compact(doc)
                                                    : json_dumps(doc, expected_size));
}

// A new last member. A full object grows by moving its members' values: its vector holds them
// with const names, so growing it as it is would copy every record in the file.
void append_member(Json& doc, const std::string& key, Json value) {
  auto& members = doc.get_ref<Json::object_t&>();
  if (members.size() == members.capacity()) {
    Json::object_t grown;
    grown.reserve(2 * members.size() + 1);
    for (auto& [name, member] : members) grown.emplace_back(name, std::move(member));
    members.swap(grown);
  }
  members.emplace_back(key, std::move(value));
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// `change` of the member `name` of the document `doc` (null: an empty object).
Json change_member(Json doc, const std::string& name, const std::function<Json(Json)>& change,
                   const std::filesystem::path& config) {
  if (doc.is_null()) doc = Json::object();
  require_object(doc, config.string());
  auto it = doc.find(name);
  const bool fresh = it == doc.end();
  Json value = change(fresh ? Json() : std::move(*it));
  if (value.is_null()) {
    doc.erase(name);
  } else if (fresh) {
    append_member(doc, name, std::move(value));
  } else {
    *it = std::move(value);
  }
  return doc;
}

// One locked write cycle. `change` gets the document (null when the file is missing or blank;
// always null without `read`) and returns the one to write; with `member`, it gets and returns
// that member of the document instead.
void update(const std::filesystem::path& config, bool read, const std::function<Json(Json)>& change,
            Logger* log, JsonLayout layout = JsonLayout::kIndented,
            const std::optional<std::string>& member = std::nullopt) {
  const files::RecordPlace place = place_for_write(config, log);
  const files::FileLock lock = files::lock_record(place, kRecordLockDir);
  files::remove_stale_temps(place);
  Json doc;
  std::size_t old_size = 0;
  if (auto text = read ? read_text(place) : std::nullopt; text && !blank(*text)) {
    // A file in the layout a dump gives changes only in the member's bytes: the rest is neither
    // read into values nor written out again, and the bytes are those of a whole dump.
    if (member && layout == JsonLayout::kIndented && utf8::is_valid(*member)) {
      if (const auto in_place = JsonObjectText::read(*text)) {
        // Written piece by piece: a large file is not copied once more to join them.
        const JsonObjectText::Pieces p =
            in_place->with_member_pieces(*member, change(in_place->member(*member)));
        const std::string_view pieces[] = {p.head, p.middle, p.tail};
        write_pieces(place, pieces);
        return;
      }
    }
    old_size = text->size();
    // An empty file holds nothing to lose; anything else that does not parse is kept aside.
    try {
      doc = json_loads(*text);
    } catch (const JsonParseError& e) {
      const std::string aside = place.name + ".corrupt";
      const bool kept =
          ::renameat(place.dir.get(), place.name.c_str(), place.dir.get(), aside.c_str()) == 0;
      const std::string msg =
          kept ? fmt::format("{} is not valid JSON ({}); kept it as {}.corrupt", place.path(),
                             e.what(), place.path())
               : fmt::format("{} is not valid JSON ({}); left it in place", place.path(), e.what());
      report(msg, log);
      throw ConfigFileError(msg);
    }
  }
  write_document(
      place,
      member ? change_member(std::move(doc), *member, change, config) : change(std::move(doc)),
      layout, old_size);
}

}  // namespace

void ConfigManager::set_config_json(const std::filesystem::path& config, const std::string& key,
                                    const Json& value, Logger* log) {
  update_config_json(
      config, [&](const Json&) { return value; }, log, JsonLayout::kIndented, key);
}

void ConfigManager::set_config_json(const std::filesystem::path& config, const std::string& key) {
  set_config_json(config, key, nullptr);
}

Json ConfigManager::get_config_json(const std::filesystem::path& config,
                                    const std::optional<std::string>& key) {
  std::optional<Json> doc = read_document(config);
  if (!doc) return nullptr;
  if (!key) return std::move(*doc);
  require_object(*doc, config.string());
  auto it = doc->find(*key);
  return it == doc->end() ? Json() : std::move(*it);
}

Json ConfigManager::get_record_json(const std::filesystem::path& config,
                                    const std::optional<std::string>& key) {
  const std::optional<std::string> text = read_text(config);
  if (!text) return nullptr;
  Json doc;
  try {
    doc = json_loads(*text);
  } catch (const JsonParseError& e) {
    throw ConfigFileError(fmt::format("{}: not valid JSON ({})", config.string(), e.what()));
  }
  if (!doc.is_object())
    throw ConfigFileError(config.string() + ": the document is not a JSON object");
  if (!key) return doc;
  auto it = doc.find(*key);
  return it == doc.end() ? Json() : std::move(*it);
}

std::optional<std::vector<std::string>> ConfigManager::get_config_keys(
    const std::filesystem::path& config) {
  std::optional<Json> doc = read_document(config);
  if (!doc) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [k, v] : require_object(*doc, config.string()).items()) keys.push_back(k);
  return keys;
}

std::optional<std::string> ConfigManager::get_config_text(const std::filesystem::path& config,
                                                          const std::string& key) {
  Json v = get_config_json(config, key);
  if (!json_truthy(v)) return std::nullopt;
  if (!v.is_string()) {
    throw JsonTypeError(
        fmt::format("\"{}\" in {} must be text, not {}", key, config.string(), json_dumps(v)));
  }
  return v.get<std::string>();
}

void ConfigManager::write_config_json(const std::filesystem::path& config, const Json& document,
                                      Logger* log, JsonLayout layout) {
  update(
      config, /*read=*/false, [&](Json) { return document; }, log, layout);
}

void ConfigManager::update_config_json(const std::filesystem::path& config,
                                       const std::function<Json(Json)>& change, Logger* log,
                                       JsonLayout layout,
                                       const std::optional<std::string>& member) {
  update(config, /*read=*/true, change, log, layout, member);
}

bool ConfigManager::reset_config_json(const std::filesystem::path& config, const Json& document,
                                      Logger* log, JsonLayout layout) {
  const files::RecordPlace place = place_for_write(config, log);
  const files::FileLock lock = files::lock_record(place, kRecordLockDir);
  files::remove_stale_temps(place);
  const std::optional<std::string> text = read_text(place);
  if (!text) return false;
  if (!blank(*text)) {
    try {
      json_loads(*text);
      return false;  // written meanwhile: it holds JSON now
    } catch (const JsonParseError&) {
    }
  }
  write_document(place, document, layout);
  return true;
}

}  // namespace velm
