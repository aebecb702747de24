/*
 * Finds out how a job ended and gives its code and message. _get_final_exit_code takes the child's
 * own status and falls back on the log, where _parse_exit_code looks for the exit mark in the text
 * from _get_last_line. _get_error_info then picks the message for that code, or builds one from
 * the error-message file if that was written since the job began. An unreadable log counts as no
 * code found, and an unusable error file leaves the usual message in place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "bus/velmdbus/velm_dbus.h"
#include "common/fs/fd.h"
#include "common/json/json.h"
#include "common/text/lines.h"
#include "common/text/utf8.h"

namespace velm {
namespace {

constexpr std::string_view EXIT_CODE_MARK = "COMMAND_EXIT_CODE=\"";
constexpr std::size_t BLOCK = 4096;

// The valid UTF-8 of `bytes`; every byte that does not decode is left out.
std::string drop_invalid(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    // decode_one moves i past what it read, so start to i is the sequence to keep; a negative
    // result drops those bytes.
    if (utf8::decode_one(bytes, i) >= 0) out.append(bytes.substr(start, i - start));
  }
  return out;
}

// Nanoseconds count only when the seconds are equal. An equal time passes, since a file written
// within the clock tick of the start carries that very time.
bool ctime_not_before(const struct stat& st, const timespec& t) {
  return st.st_ctim.tv_sec > t.tv_sec ||
         (st.st_ctim.tv_sec == t.tv_sec && st.st_ctim.tv_nsec >= t.tv_nsec);
}

// The entries of an error-message file that this install's run wrote; absent for anything else.
std::optional<std::vector<std::string>> error_message_entries(const char* path,
                                                              const timespec& began) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then turns away. The checks
  // use the open descriptor, so they apply to the very file that is read.
  files::Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > VelmDbus::ERROR_MESSAGE_LIMIT ||
      !ctime_not_before(st, began)) {
    return std::nullopt;
  }
  try {
    std::string bytes;
    char buf[BLOCK];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
      // The file can grow after fstat, so the limit is checked again on the bytes really read.
      if (bytes.size() > VelmDbus::ERROR_MESSAGE_LIMIT) return std::nullopt;
    }
    if (n < 0) return std::nullopt;
    const Json doc = json_loads(bytes);
    if (!doc.is_array()) return std::nullopt;
    std::vector<std::string> entries;
    for (const auto& e : doc) {
      // One element that is not a string rejects the whole file, not just itself.
      if (!e.is_string()) return std::nullopt;
      entries.push_back(e.get<std::string>());
    }
    return entries;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> VelmDbus::_get_last_line(const std::string& path) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      log.error("日志文件不存在: " + path);
    } else {
      log.error(std::string("读取日志失败: ") + std::strerror(errno));
    }
    return std::nullopt;
  }
  auto failed = [&](int err) {
    log.error(std::string("读取日志失败: ") + std::strerror(err));
    return std::nullopt;
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  const auto size = static_cast<std::size_t>(st.st_size);
  // With fewer than two bytes there is no second-to-last byte to search from, and size - 1 would
  // wrap for an empty file.
  if (size < 2) return failed(EINVAL);
  // Back from the second-to-last byte to the nearest line feed, a block at a time.
  std::size_t start = 0;
  // Leaving out the last byte keeps a closing line feed from starting an empty last line:
  // "a\nbc\n" has size 5, bytes 0 to 3 are searched, the feed is at 1, and start becomes 2.
  std::size_t end = size - 1;  // bytes [0, end) are still to search
  char buf[BLOCK];
  while (end > 0) {
    const std::size_t from = end > BLOCK ? end - BLOCK : 0;
    const ssize_t n = ::pread(fd.get(), buf, end - from, static_cast<off_t>(from));
    if (n < 0) return failed(errno);
    if (static_cast<std::size_t>(n) != end - from) return failed(EIO);
    const void* lf = ::memrchr(buf, '\n', end - from);
    if (lf) {
      start = from + static_cast<std::size_t>(static_cast<const char*>(lf) - buf) + 1;
      break;
    }
    end = from;
  }
  std::string line(size - start, '\0');
  std::size_t got = 0;
  while (got < line.size()) {
    const ssize_t n =
        ::pread(fd.get(), line.data() + got, line.size() - got, static_cast<off_t>(start + got));
    if (n < 0) return failed(errno);
    // The file was cut short after fstat: keep what was read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  line.resize(got);
  return text::strip(drop_invalid(line));
}

// Returns 0 for a recorded zero and also when no usable mark is found. The first mark with digits
// and a closing quote wins; a malformed one is skipped.
int VelmDbus::_parse_exit_code(const std::string& path) {
  const auto line = _get_last_line(path);
  if (!line || line->empty()) return 0;
  for (std::size_t at = line->find(EXIT_CODE_MARK); at != std::string::npos;
       at = line->find(EXIT_CODE_MARK, at + 1)) {
    const std::size_t digits = at + EXIT_CODE_MARK.size();
    std::size_t end = digits;
    while (end < line->size() && (*line)[end] >= '0' && (*line)[end] <= '9') ++end;
    if (end == digits || end >= line->size() || (*line)[end] != '"') continue;
    const std::string text = line->substr(digits, end - digits);
    log.info("解析的退出码: " + text);
    long long value = 0;
    for (char c : text) {
      value = value * 10 + (c - '0');
      // Checked after each digit, so value is at most INT_MAX before the next multiplication and
      // cannot overflow.
      if (value > INT_MAX) return INT_MAX;  // no status is that large: the most we can carry
    }
    return static_cast<int>(value);
  }
  return 0;
}

int VelmDbus::_get_final_exit_code(process::Child& proc, const std::string& path) {
  // script -e ends with the command's own status: the typescript, shared with other writers,
  // speaks only when that status cannot be had.
  try {
    return proc.wait();
  } catch (...) {
  }
  const int parsed = _parse_exit_code(path);
  // A parsed 0 may only mean that no mark was found, so it becomes -999: success can come from
  // wait() alone.
  return parsed != 0 ? parsed : -999;
}

std::pair<int, std::string> VelmDbus::_get_error_info(int exit_code,
                                                      std::optional<timespec> job_began) {
  std::string message = VelmErrors::message_for(exit_code);
  if (job_began) {
    // The entries replace the message but not the code: "a" and "b" add "a,b" to the dependency
    // text, and an empty array adds nothing.
    if (auto entries = error_message_entries(AGENT_INSALL_ERROR, *job_began)) {
      message = std::string(VelmErrors::DEPENDS_ERROR.second());
      for (std::size_t i = 0; i < entries->size(); ++i) message += (i ? "," : "") + (*entries)[i];
    }
  }
  return {exit_code, message};
}

}  // namespace velm
