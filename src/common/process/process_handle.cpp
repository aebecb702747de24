/*
 * Pins a process by its id together with its start time, then holds it through a pidfd. The entry
 * under /proc is read before and after the pidfd is opened, and both reads must show the expected
 * start time, because an id alone may pass to a new process. The search for descendants scans
 * /proc once, builds a map from parent to children, and opens what it finds through the same
 * check. Failures leave as std::system_error, with a vanished process reported as ESRCH.
 */
#include "common/process/process_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "common/text/lines.h"

namespace velm::process {
namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

std::string process_name(long long pid) { return "process " + std::to_string(pid); }

// The fields after the command name, which is put in parentheses and may hold anything.
std::optional<ProcStat> parse_stat(std::string_view text) {
  // The last ')' ends the name, since the name may itself contain one: "7 (a) b) S 1" leaves " S
  // 1".
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the name: field 3 (the state) is the first word.
  const auto words = text::split_words(text.substr(close + 1));
  // Field n is words[n - 3], so the parent (4) is words[1] and the start time (22) is words[19],
  // which needs 20 words.
  if (words.size() < 20) return std::nullopt;
  ProcStat st{};
  const auto number = [](std::string_view w, auto& out) {
    return std::from_chars(w.data(), w.data() + w.size(), out).ec == std::errc{};
  };
  if (!number(words[1], st.ppid) || !number(words[19], st.start_time)) return std::nullopt;
  return st;
}

bool is_pid_name(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ESRCH) return std::nullopt;
    fail(errno == EACCES ? EPERM : errno, "cannot read " + path);
  }
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == ESRCH) return std::nullopt;  // the process ended between open and read
    fail(errno == EACCES ? EPERM : errno, "cannot read " + path);
  }
  auto st = parse_stat(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!st) fail(EIO, "cannot parse " + path);
  return st;
}

ProcessHandle ProcessHandle::open(long long pid) {
  if (pid < 0) fail(EINVAL, "invalid process id " + std::to_string(pid));
  // Ids above INT_MAX are turned away before the cast to pid_t, which could otherwise change them
  // into another process's id.
  if (pid == 0 || pid > INT_MAX) fail(ESRCH, "no " + process_name(pid));
  const auto st = read_proc_stat(static_cast<pid_t>(pid));
  if (!st) fail(ESRCH, "no " + process_name(pid));
  return open(pid, st->start_time);
}

ProcessHandle ProcessHandle::open(long long pid, unsigned long long start_time) {
  if (pid < 0) fail(EINVAL, "invalid process id " + std::to_string(pid));
  if (pid == 0 || pid > INT_MAX) fail(ESRCH, "no " + process_name(pid));
  const auto id = static_cast<pid_t>(pid);
  const auto before = read_proc_stat(id);
  if (!before || before->start_time != start_time) fail(ESRCH, "no " + process_name(pid));
  files::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, id, 0)));
  if (!fd) {
    // EINVAL or ENOENT (by kernel version): the id of a thread, not of a process.
    if (errno == ESRCH || errno == EINVAL || errno == ENOENT) {
      fail(ESRCH, "no " + process_name(pid));
    }
    fail(errno, "cannot open " + process_name(pid));
  }
  // The descriptor holds whatever process had the id when it was opened: the one looked at
  // only if it still has the same start time now.
  const auto after = read_proc_stat(id);
  if (!after || after->start_time != start_time) fail(ESRCH, "no " + process_name(pid));
  return ProcessHandle(id, start_time, std::move(fd));
}

std::vector<ProcessHandle> ProcessHandle::descendants() const {
  DIR* proc = ::opendir("/proc");
  if (!proc) fail(errno == EACCES ? EPERM : errno, "cannot list /proc");
  // Parent id to its children, each with the start time seen in the scan, so that a later open can
  // refuse a reused id.
  std::map<pid_t, std::vector<std::pair<pid_t, unsigned long long>>> children;
  bool self_seen = false;
  try {
    while (const dirent* e = ::readdir(proc)) {
      if (!is_pid_name(e->d_name)) continue;
      pid_t id = 0;
      std::from_chars(e->d_name, e->d_name + std::char_traits<char>::length(e->d_name), id);
      const auto st = read_proc_stat(id);
      if (!st) continue;  // ended meanwhile
      // The scan counts only if it met this very process; a later owner of the id shows a
      // different start time.
      if (id == pid_) self_seen = st->start_time == start_time_;
      children[st->ppid].emplace_back(id, st->start_time);
    }
  } catch (...) {
    ::closedir(proc);
    throw;
  }
  ::closedir(proc);
  if (!self_seen) fail(ESRCH, "no " + process_name(pid_));

  std::vector<ProcessHandle> out;
  // Breadth first: if 10 has children 11 and 12, and 11 has child 13, a scan in id order gives 11,
  // 12, 13.
  std::deque<pid_t> pending{pid_};
  while (!pending.empty()) {
    const pid_t parent = pending.front();
    pending.pop_front();
    const auto it = children.find(parent);
    if (it == children.end()) continue;
    for (const auto& [id, start] : it->second) {
      if (id == pid_) continue;
      // Queued before the open, so that children recorded under a process that has since ended are
      // still visited.
      pending.push_back(id);
      try {
        out.push_back(open(id, start));
      } catch (const std::system_error& e) {
        if (e.code().value() != ESRCH) throw;
      }
    }
  }
  return out;
}

void ProcessHandle::send_signal(int sig) const {
  // The pidfd names the process, so a reused id cannot redirect the signal; pid_ serves only the
  // error text.
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) != 0) {
    fail(errno, "cannot signal " + process_name(pid_));
  }
}

}  // namespace velm::process
