// ConfigManager: the system's one way of reading and changing its JSON files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/log/logger.h"

namespace velm {

// A JSON file that cannot be used: not valid UTF-8, unreadable (a directory, no permission),
// a link that may not be followed, or (on a write) content that does not parse, which is then
// kept aside as "<file>.corrupt".
class ConfigFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every write is one locked cycle: the file is replaced atomically (temporary beside it, fsync,
// rename), keeping its owner and mode, under the writers' lock of the real file (files::
// lock_record: "<file>.lock" beside it, or for root in a directory others can write, a
// root-owned lock below /run/velm/locks). A link at the file's name is written through in a
// directory that only root (or the caller) can write; in one that others can write it is
// refused (ConfigFileError, reported to `log`, stderr when absent), for reads too. Temporaries
// of writers that were killed are removed by the next writer.
class ConfigManager {
 public:
  // How a document is written: indented by four spaces (the system's own files), or compact on
  // one line with ", " and ": " (the running-container file, as python3's json.dumps writes it).
  enum class JsonLayout { kIndented, kCompact };
  // Where root keeps the locks of records in directories that others can write: below /run,
  // which only root can write, so nobody else can plant, hold or redirect them.
  static constexpr const char* RECORD_LOCK_DIR = "/run/velm/locks";

  // Sets `key` to `value`; a null value removes the key. A file that does not parse is moved
  // to "<config>.corrupt", the failure goes to `log` (stderr when absent) and ConfigFileError
  // is thrown.
  static void set_config_json(const std::filesystem::path& config, const std::string& key,
                              const Json& value, Logger* log = nullptr);
  // The same without a value: removes `key`.
  static void set_config_json(const std::filesystem::path& config, const std::string& key);
  // The member's value (null when missing), or the whole document when `key` is absent; null
  // when the file (or its directory) is missing or malformed.
  static Json get_config_json(const std::filesystem::path& config,
                              const std::optional<std::string>& key = std::nullopt);
  // The same for a record file of the system (install.json, release.json), where a damaged file
  // must never read as one without records: null only when the file (or its directory) is
  // missing. A file that exists but does not parse (an empty one included), or whose document is
  // not an object, is ConfigFileError "<file>: <what is wrong>" with the parser's reason.
  static Json get_record_json(const std::filesystem::path& config,
                              const std::optional<std::string>& key = std::nullopt);
  // Top-level keys in file order; absent when the file is missing or malformed.
  static std::optional<std::vector<std::string>> get_config_keys(
      const std::filesystem::path& config);

  // A text setting: the value when it is true (it must then be text, else JsonTypeError),
  // absent when the key, the file or valid JSON is missing or the value is false.
  static std::optional<std::string> get_config_text(const std::filesystem::path& config,
                                                    const std::string& key);
  // Writes a whole document (any JSON value) the same way, without reading the old one.
  static void write_config_json(const std::filesystem::path& config, const Json& document,
                                Logger* log = nullptr, JsonLayout layout = JsonLayout::kIndented);
  // One read-modify-write under the lock, for every get-then-set cycle. Without `member`,
  // `change` gets the whole document (null when the file is missing or empty) and returns the one
  // to write. With `member`, the document is an object (a missing or empty file is an empty one)
  // and `change` gets that member's value (null when it is missing) and returns its new one; null
  // removes the member, a new member goes last, a replaced one keeps its place. A file that does
  // not parse is kept aside as set_config_json does, and `change` is not called.
  static void update_config_json(const std::filesystem::path& config,
                                 const std::function<Json(Json)>& change, Logger* log = nullptr,
                                 JsonLayout layout = JsonLayout::kIndented,
                                 const std::optional<std::string>& member = std::nullopt);
  // Replaces a file that holds no JSON (an empty one included) with `document`, under the lock,
  // nothing kept aside; true when it did. A missing file, or one that holds JSON by the time the
  // lock is held, is left alone.
  static bool reset_config_json(const std::filesystem::path& config, const Json& document,
                                Logger* log = nullptr, JsonLayout layout = JsonLayout::kIndented);

  // The running-container file (PathManager::RUNNING_CONTAINERS_FILE): the run agent's list of
  // running containers, a JSON array of records in the compact layout, in /tmp where anyone
  // can write. Every write goes through the lock and the rename above; its failures are thrown
  // and reported to `log` only when one is given.
  enum class RunningRead {
    kRead,        // `value` holds the document
    kMissing,     // nothing at the path
    kMalformed,   // no JSON (an empty file included): `error` says where, by line and column
    kUnreadable,  // no text to read (permission, no regular file, not UTF-8): `error` says why
  };
  // Reads the file whole. A link at its name is followed; a FIFO or device there is refused
  // without waiting on it. The parser's description never repeats the text read.
  static RunningRead read_running_containers(Json& value, std::string& error);
  // The run agent's rewrite: `records` (a list) become the whole file, a new file of root's
  // with mode 0644 that replaces whatever stood at the name (a link too, never written through).
  // A record of the file that crun does not list yet stays while its start is in progress (its
  // process is still the velm that recorded it, or the crun that velm became).
  static void write_running_containers(const Json& records, Logger* log = nullptr);
  // One start's record, made before crun runs under `pid` (an exec keeps the pid): {"name",
  // "pid", "package_name", "owner" (the user name of `owner_uid`, or the uid when it has none)}
  // appended in the same cycle and the same new file as the agent's rewrite. Records whose
  // process has ended go, and so does an earlier record of `name`. Content that holds no list
  // is kept aside as "<file>.corrupt". A start goes on without its record: a failure is
  // reported to `log` (when given) and gives false, it is never thrown.
  static bool record_instance(const std::string& name, long long pid,
                              const std::string& package_name, unsigned owner_uid,
                              Logger* log = nullptr);
  // The listing's reset of a file that holds no JSON: exactly "[]", owner and mode kept; never
  // written through a link (ConfigFileError).
  static void reset_running_containers(Logger* log = nullptr);
  // The stop's write-back: the file as it is now, less the records whose "name" is one of
  // `names`; every other element stays exactly as it is. When the file has gone (or is empty)
  // meanwhile, `as_read` less those records is written. JsonTypeError when the file no longer
  // holds a list; ConfigFileError when it holds no JSON or cannot be written.
  static void remove_running_containers(const std::vector<std::string>& names, const Json& as_read,
                                        Logger* log = nullptr);
  // The member `key` of a running-container record; JsonTypeError when the record is no object,
  // or when it lacks the key (the text is then the key between single quotes: "'owner'").
  static const Json& running_record_member(const Json& record, const char* key);
};

}  // namespace velm
