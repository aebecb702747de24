// The running-container file: the run agent's list in /tmp, read by the listing and the stop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/record_file.h"
#include "common/json/json.h"
#include "common/text/utf8.h"
#include "common/utils/config_manager.h"
#include "common/utils/path_manager.h"

namespace velm {
namespace {

using files::Fd;

constexpr auto kCompact = ConfigManager::JsonLayout::kCompact;

// The listing and the stop speak only through their own lines: without a log of the caller's,
// nothing is reported here (the failure is still thrown).
class Quiet : public Logger {
 public:
  void info(std::string_view) override {}
  void error(std::string_view) override {}
};

Logger* or_quiet(Logger* log) {
  static Quiet quiet;
  return log ? log : &quiet;
}

// "line L column C" of a byte offset, the column counted in characters as a reader of the text
// counts them.
std::string place_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++column) {
    utf8::decode_one(text, i, /*allow_surrogates=*/true);
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// The file's bytes (a link at the name followed); absent when nothing is there. A FIFO or a
// device is opened without waiting and refused. Throws std::system_error otherwise.
std::optional<std::string> read_bytes(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    files::throw_errno("cannot read " + path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) files::throw_errno("cannot read " + path);
  if (S_ISDIR(st.st_mode)) files::throw_errno(EISDIR, "cannot read " + path);
  if (!S_ISREG(st.st_mode)) files::throw_errno(EINVAL, path + " is not a regular file");
  return files::read_all(fd.get(), "cannot read " + path);
}

}  // namespace

ConfigManager::RunningRead ConfigManager::read_running_containers(Json& value, std::string& error) {
  const std::string path = PathManager::RUNNING_CONTAINERS_FILE;
  value = nullptr;
  error.clear();
  std::optional<std::string> bytes;
  try {
    bytes = read_bytes(path);
  } catch (const std::system_error& e) {
    error = e.what();
    return RunningRead::kUnreadable;
  }
  if (!bytes) return RunningRead::kMissing;
  if (!utf8::is_valid(*bytes)) {
    error = path + " is not valid UTF-8 text";
    return RunningRead::kUnreadable;
  }
  try {
    value = json_loads(*bytes);
    return RunningRead::kRead;
  } catch (const JsonParseError& e) {
    // What the parser expected and where: nothing of the text read is repeated.
    error = e.reason() + ": " + place_of(*bytes, e.offset());
    return RunningRead::kMalformed;
  }
}

void ConfigManager::write_running_containers(const Json& records, Logger* log) {
  const std::string path = PathManager::RUNNING_CONTAINERS_FILE;
  try {
    const std::string bytes = json_dumps_compact(records);  // no JSON form: nothing is written
    files::RecordPlace place;
    const auto slash = path.rfind('/');
    place.dir_path = path.substr(0, slash);
    place.name = path.substr(slash + 1);
    place.dir = Fd(::open(place.dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!place.dir) files::throw_errno("cannot open the directory of " + path);
    struct stat dir {};
    if (::fstat(place.dir.get(), &dir) != 0) files::throw_errno("cannot inspect " + place.dir_path);
    place.shared = files::others_can_write(dir);
    const files::FileLock lock = files::lock_record(place, RECORD_LOCK_DIR);
    files::remove_stale_temps(place);
    // The name is not looked at: what a user left there is replaced, never written through, and
    // the new file is the writer's own.
    struct stat like {};
    like.st_uid = ::geteuid();
    like.st_gid = ::getegid();
    like.st_mode = S_IFREG | 0644;
    files::replace_file(place.dir.get(), place.name, bytes, &like, /*sync=*/true, path);
  } catch (const std::exception& e) {
    if (log) log->error(e.what());
    throw;
  }
}

void ConfigManager::reset_running_containers(Logger* log) {
  reset_config_json(PathManager::RUNNING_CONTAINERS_FILE, Json::array(), or_quiet(log), kCompact);
}

void ConfigManager::remove_running_containers(const std::vector<std::string>& names,
                                              const Json& as_read, Logger* log) {
  const auto change = [&](Json current) {
    if (current.is_null()) current = as_read;
    if (!current.is_array()) {
      throw JsonTypeError(std::string(PathManager::RUNNING_CONTAINERS_FILE) +
                          " no longer holds a list of records");
    }
    Json kept = Json::array();
    for (Json& record : current) {
      const auto name = record.find("name");  // end() for a value that is no object
      if (name != record.end() && name->is_string() &&
          std::find(names.begin(), names.end(), name->get_ref<const std::string&>()) !=
              names.end()) {
        continue;
      }
      kept.push_back(std::move(record));
    }
    return kept;
  };
  update_config_json(PathManager::RUNNING_CONTAINERS_FILE, change, or_quiet(log), kCompact);
}

const Json& ConfigManager::running_record_member(const Json& record, const char* key) {
  if (!record.is_object()) throw JsonTypeError("a record is no object");
  const auto it = record.find(key);
  if (it == record.end()) throw JsonTypeError(std::string("'") + key + "'");
  return *it;
}

}  // namespace velm
