#include "common/utils/config_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/file_lock.h"
#include "common/json/json.h"
#include "common/text/utf8.h"

namespace velm {
namespace {

using files::Fd;

// The file's text; absent when it does not exist. Other failures reach the caller.
std::optional<std::string> read_text(const std::filesystem::path& config) {
  std::optional<std::string> text = files::read_file(config.string());
  if (text && !utf8::is_valid(*text)) {
    throw ConfigFileError(config.string() + ": not valid UTF-8 text");
  }
  return text;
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

const Json& require_object(const Json& doc, const std::filesystem::path& config) {
  if (!doc.is_object()) {
    throw JsonTypeError(config.string() + ": the document is not a JSON object");
  }
  return doc;
}

// An exclusive flock on "<config>.lock" for one read-modify-write cycle. A missing directory
// reads as a missing file and then fails the write, as it would.
files::FileLock cycle_lock(const std::filesystem::path& config) {
  return files::FileLock::open_exclusive(config.string() + ".lock");
}

void write_document(const std::filesystem::path& config, const Json& doc) {
  const std::string bytes = json_dumps(doc);  // a value with no JSON form fails before any write
  const std::filesystem::path dir = config.has_parent_path() ? config.parent_path() : ".";
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) files::throw_errno("cannot write " + config.string());
  struct stat st {};
  const bool existed =
      ::fstatat(dirfd.get(), config.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode);
  files::replace_file(dirfd.get(), config.filename().string(), bytes, existed ? &st : nullptr,
                      /*sync=*/true);
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

void ConfigManager::set_config_json(const std::filesystem::path& config, const std::string& key,
                                    const Json& value, Logger* log) {
  const files::FileLock lock = cycle_lock(config);
  Json doc = Json::object();
  if (auto text = read_text(config); text && !blank(*text)) {
    // An empty file holds nothing to lose; anything else that does not parse is kept aside.
    try {
      doc = json_loads(*text);
    } catch (const JsonParseError& e) {
      const std::string aside = config.string() + ".corrupt";
      const std::string msg = std::rename(config.c_str(), aside.c_str()) == 0
                                  ? fmt::format("{} is not valid JSON ({}); kept it as {}",
                                                config.string(), e.what(), aside)
                                  : fmt::format("{} is not valid JSON ({}); left it in place",
                                                config.string(), e.what());
      if (log) {
        log->error(msg);
      } else {
        std::fprintf(stderr, "%s\n", msg.c_str());
      }
      throw ConfigFileError(msg);
    }
  }
  require_object(doc, config);
  if (value.is_null()) {
    doc.erase(key);
  } else {
    doc[key] = value;
  }
  write_document(config, doc);
}

void ConfigManager::set_config_json(const std::filesystem::path& config, const std::string& key) {
  set_config_json(config, key, nullptr);
}

Json ConfigManager::get_config_json(const std::filesystem::path& config,
                                    const std::optional<std::string>& key) {
  std::optional<Json> doc = read_document(config);
  if (!doc) return nullptr;
  if (!key) return std::move(*doc);
  require_object(*doc, config);
  auto it = doc->find(*key);
  return it == doc->end() ? Json() : *it;
}

std::optional<std::vector<std::string>> ConfigManager::get_config_keys(
    const std::filesystem::path& config) {
  std::optional<Json> doc = read_document(config);
  if (!doc) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [k, v] : require_object(*doc, config).items()) keys.push_back(k);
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

void ConfigManager::write_config_json(const std::filesystem::path& config, const Json& document) {
  const files::FileLock lock = cycle_lock(config);
  write_document(config, document);
}

}  // namespace velm
