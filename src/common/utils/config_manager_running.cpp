// The running-container file: the run agent's list in /tmp, read by the listing and the stop.
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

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

// The member `key` of a record when it is text; null for anything else.
const Json* text_member(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? &*it : nullptr;
}

bool listed(const Json& records, const Json& name) {
  return std::any_of(records.begin(), records.end(), [&](const Json& r) {
    const Json* n = text_member(r, "name");
    return n && *n == name;
  });
}

// The record's "pid" as a process id; absent when it is no plain decimal text.
std::optional<pid_t> record_pid(const Json& record) {
  const Json* pid = text_member(record, "pid");
  if (!pid) return std::nullopt;
  const std::string& text = pid->get_ref<const std::string&>();
  pid_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// A record whose process no longer exists. One that names no process is not ours to judge.
bool ended(const Json& record) {
  const auto pid = record_pid(record);
  return pid && ::kill(*pid, 0) != 0 && errno == ESRCH;
}

// A start recorded before crun lists its container: the process is still the velm that
// recorded it, or the crun (or crun's launcher) that it became by exec.
bool start_in_progress(const Json& record) {
  const auto pid = record_pid(record);
  if (!pid) return false;
  Fd fd(::open(fmt::format("/proc/{}/comm", *pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char comm[32] = {};
  const ssize_t n = ::read(fd.get(), comm, sizeof comm - 1);
  if (n <= 0) return false;
  const std::string_view name(comm, static_cast<std::size_t>(n));
  return name == "velm\n" || name == "crun\n" || name == "velm-crun\n";
}

// What crun lists as a container's owner: the user's name, or the uid when it has none.
std::string user_name(unsigned uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// The file's records as they are under the lock: a list, or [] when nothing (or a link, or no
// regular file) stands at the name. Other content is no list: with `keep_aside` it is renamed
// to "<name>.corrupt" first and reported; otherwise it is simply replaced.
Json current_records(const files::RecordPlace& place, bool keep_aside, Logger* log) {
  std::optional<std::string> bytes;
  try {
    bytes = files::read_record(place);
  } catch (const std::system_error&) {
    return Json::array();
  }
  if (!bytes) return Json::array();
  std::string fault;
  try {
    Json doc = json_loads(*bytes);
    if (doc.is_array()) return doc;
    fault = "it holds no list of records";
  } catch (const JsonParseError& e) {
    fault = std::string("not valid JSON (") + e.what() + ")";
  }
  if (keep_aside) {
    const std::string aside = place.name + ".corrupt";
    if (::renameat(place.dir.get(), place.name.c_str(), place.dir.get(), aside.c_str()) == 0) {
      or_quiet(log)->error(place.path() + ": " + fault + "; kept it as " + place.path() +
                           ".corrupt");
    }
  }
  return Json::array();
}

// One locked replacement of the whole file by `change` of its current records: a new file of
// the writer's with mode 0644 that takes the name's place, whatever stood there.
void replace_running(const std::function<Json(Json)>& change, bool keep_aside, Logger* log) {
  const std::string path = PathManager::RUNNING_CONTAINERS_FILE;
  try {
    files::RecordPlace place;
    const auto slash = path.rfind('/');
    place.dir_path = path.substr(0, slash);
    place.name = path.substr(slash + 1);
    place.dir = Fd(::open(place.dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!place.dir) files::throw_errno("cannot open the directory of " + path);
    struct stat dir {};
    if (::fstat(place.dir.get(), &dir) != 0) files::throw_errno("cannot inspect " + place.dir_path);
    place.shared = files::others_can_write(dir);
    const files::FileLock lock = files::lock_record(place, ConfigManager::RECORD_LOCK_DIR);
    files::remove_stale_temps(place);
    // No JSON form: nothing is written.
    const std::string bytes = json_dumps_compact(change(current_records(place, keep_aside, log)));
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
  const auto change = [&](Json current) {
    Json written = records;
    if (!written.is_array()) return written;  // no list: written as it is, nothing carried over
    for (Json& record : current) {
      const Json* name = text_member(record, "name");
      if (!name || listed(written, *name) || !start_in_progress(record)) continue;
      written.push_back(std::move(record));
    }
    return written;
  };
  replace_running(change, /*keep_aside=*/false, log);
}

bool ConfigManager::record_instance(const std::string& name, long long pid,
                                    const std::string& package_name, unsigned owner_uid,
                                    Logger* log) {
  Json record = Json::object();
  record["name"] = name;
  record["pid"] = std::to_string(pid);
  record["package_name"] = package_name;
  record["owner"] = user_name(owner_uid);
  const auto change = [&](Json current) {
    Json kept = Json::array();
    for (Json& old : current) {
      const Json* old_name = text_member(old, "name");
      if (old_name && *old_name == name) continue;
      if (ended(old)) continue;
      kept.push_back(std::move(old));
    }
    kept.push_back(std::move(record));
    return kept;
  };
  try {
    replace_running(change, /*keep_aside=*/true, log);
    return true;
  } catch (const std::exception&) {
    return false;  // reported by replace_running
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
