// The deferred-service script: its preparation, the run of its commands and the bus reload.
// /etc/velm is bound read-write into every container, so any contained process can write there:
// the script is never run by a shell, only lines of the systemctl grammar run, as argument
// vectors, and nothing at its path is followed or trusted unless it is a root-owned regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/dbus/connection.h"
#include "common/fs/fd.h"
#include "common/fs/file_lock.h"
#include "common/fs/path_text.h"
#include "common/fs/remove_tree.h"
#include "common/process/run.h"
#include "common/text/printed.h"
#include "remove/remove/remove.h"

namespace velm {
namespace {

// The system bus daemon re-reads its configuration, as a dbus-send of ReloadConfig that waits
// for the answer would have it, without the two programs' starts; nothing of the outcome is
// the job's.
void reload_bus_configuration() {
  try {
    dbus::Connection::system()->call("org.freedesktop.DBus", "/", "org.freedesktop.DBus",
                                     "ReloadConfig");
  } catch (const std::exception&) {
    // no bus, or a refusal: as before, the job goes on
  }
}

using files::Fd;

constexpr std::string_view kOpeningLine = "#!/bin/bash";
constexpr mode_t kScriptMode = 0744;

// The word lists below hold words between single spaces.
// The verbs a maintainer script defers that take one unit or more. Verbs that act on the whole
// host (power, isolate, set-default, the manager's environment, preset-all, edit, link of a unit
// file by path) are not among them.
constexpr std::string_view kUnitVerbs =
    " start stop restart try-restart condrestart reload reload-or-restart reload-or-try-restart"
    " try-reload-or-restart force-reload enable disable reenable preset mask unmask revert kill"
    " is-active is-enabled is-failed status show cat ";
constexpr std::string_view kTargetVerbs = " add-wants add-requires ";        // a target and units
constexpr std::string_view kManagerVerbs = " daemon-reload daemon-reexec ";  // no unit
constexpr std::string_view kAnyUnitsVerb = "reset-failed";                   // none or more
// Options that change how a verb runs or what it prints. Another manager (--user, --machine,
// --host) or another root (--root, --image) is never reached; "--wait" could hold the job for as
// long as a service runs.
constexpr std::string_view kFlags =
    " --system --global --no-block --quiet -q --now --no-reload --force -f --runtime"
    " --no-ask-password --no-pager --no-legend --full -l --all -a --plain --value --show-types"
    " --failed --no-wall --no-warn ";
// Options with a value, given as "--name=VALUE" or as the next word.
constexpr std::string_view kValued =
    " --type -t --state --signal -s --kill-whom --kill-value --job-mode --preset-mode --property"
    " -p --lines -n --output --what ";

bool listed(std::string_view list, std::string_view word) {
  return !word.empty() && word.find(' ') == std::string_view::npos &&
         list.find(" " + std::string(word) + " ") != std::string_view::npos;
}

bool is_verb(std::string_view word) {
  return listed(kUnitVerbs, word) || listed(kTargetVerbs, word) || listed(kManagerVerbs, word) ||
         word == kAnyUnitsVerb;
}

bool takes_units(std::string_view verb, int units) {
  if (listed(kManagerVerbs, verb)) return units == 0;
  if (listed(kTargetVerbs, verb)) return units >= 2;
  return verb == kAnyUnitsVerb || units >= 1;
}

bool is_option_value(std::string_view word) {
  if (word.empty() || word.front() == '-') return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ',' || c == '+' || c == '-';
  });
}

// The characters of a unit name (a backslash escapes in names such as "dev-disk-by\x2duuid-…");
// no "/" (a path links a unit file from anywhere) and no glob (one word must never stop every
// unit of the host).
bool is_unit_name(std::string_view word) {
  if (word.empty() || word.front() == '-') return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' ||
           c == ':' || c == '.' || c == '_' || c == '-' || c == '\\';
  });
}

std::string script_path() { return PathManager::VELM_SYSTEM_SHELL; }
std::string script_dir() { return files::dirname(script_path()); }
std::string script_name() { return std::filesystem::path(script_path()).filename().string(); }

// The lock that preparations and runs share. Under /run: it holds nothing to keep, and /etc
// keeps only what a purge can account for.
constexpr const char* kScriptLock = "/run/velm/systemctl_commands.sh.lock";

files::FileLock lock_script() {
  std::filesystem::create_directories(script_dir());
  std::filesystem::create_directories(files::dirname(kScriptLock));
  return files::FileLock::open_exclusive(kScriptLock);
}

bool trusted(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

// Removes what stands at `name` in dirfd, without following it.
void remove_foreign(int dirfd, const std::string& name, Logger& log) {
  const std::string shown = script_dir() + "/" + name;
  log.error("延迟服务脚本 " + shown + " 不是 root 的普通文件, 已删除");
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    files::throw_errno("cannot examine " + shown);
  }
  if (S_ISDIR(st.st_mode)) {
    if (!files::remove_tree(dirfd, name).complete()) {
      throw std::runtime_error("cannot remove the directory " + shown);
    }
  } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
    files::throw_errno("cannot remove " + shown);
  }
}

Fd open_dir(const std::string& dir) {
  return Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::optional<std::vector<std::string>> parse_service_line(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    const std::size_t end = line.find_first_of(" \t", i);
    words.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
    i = end == std::string::npos ? line.size() : end;
  }
  if (words.empty() || words[0] != "systemctl") return std::nullopt;
  // Options stand anywhere after "systemctl", as systemctl itself reads them
  // ("enable --now foo.service").
  std::string_view verb;
  int units = 0;
  for (std::size_t at = 1; at < words.size(); ++at) {
    const std::string_view w = words[at];
    if (w.starts_with("-")) {
      if (listed(kFlags, w)) continue;
      const std::size_t eq = w.find('=');
      if (eq != std::string_view::npos && w.starts_with("--")) {
        if (!listed(kValued, w.substr(0, eq)) || !is_option_value(w.substr(eq + 1))) {
          return std::nullopt;
        }
        continue;
      }
      if (!listed(kValued, w) || at + 1 >= words.size() || !is_option_value(words[at + 1])) {
        return std::nullopt;
      }
      ++at;
    } else if (verb.empty()) {
      if (!is_verb(w)) return std::nullopt;
      verb = w;
    } else {
      if (!is_unit_name(w)) return std::nullopt;
      ++units;
    }
  }
  if (verb.empty() || !takes_units(verb, units)) return std::nullopt;
  return words;
}

void prepare_service_script(Logger& log) {
  const files::FileLock lock = lock_script();
  const Fd dir = open_dir(script_dir());
  if (!dir) files::throw_errno("cannot open " + script_dir());
  const std::string name = script_name();
  Fd fd;
  for (int attempt = 0; attempt < 3 && !fd; ++attempt) {
    fd.reset(::openat(dir.get(), name.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      kScriptMode));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && trusted(st)) break;
    // A link (ELOOP), a directory (EISDIR), a FIFO (ENXIO), a file of another owner or with
    // other names: it goes, and a fresh script takes its place.
    if (!fd && errno != ELOOP && errno != EISDIR && errno != ENXIO) {
      files::throw_errno("cannot open " + script_path());
    }
    fd.reset();
    remove_foreign(dir.get(), name, log);
  }
  if (!fd) throw std::runtime_error("cannot create " + script_path() + " afresh");
  files::write_all(fd.get(), std::string(kOpeningLine) + "\n", "cannot write " + script_path());
  if (::fchmod(fd.get(), kScriptMode) != 0) files::throw_errno("cannot chmod " + script_path());
}

void run_service_script(Logger& log) {
  {
    const files::FileLock lock = lock_script();
    const Fd dir = open_dir(script_dir());
    std::string content;
    if (dir) {
      // Lines that the wrapper appends from now on go to a new script, for the next run.
      const std::string running = "." + script_name() + ".run-" + Container::get_crun_pid();
      if (::renameat(dir.get(), script_name().c_str(), dir.get(), running.c_str()) == 0) {
        Fd fd(::openat(dir.get(), running.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0 && trusted(st)) {
          if (::fchmod(fd.get(), kScriptMode) != 0) files::throw_errno("cannot chmod " + running);
          content = files::read_all(fd.get(), script_path());
          fd.reset();
          if (::unlinkat(dir.get(), running.c_str(), 0) != 0) {
            files::throw_errno("cannot delete " + script_dir() + "/" + running);
          }
        } else {
          fd.reset();
          remove_foreign(dir.get(), running, log);
        }
      } else if (errno != ENOENT) {
        files::throw_errno("cannot take " + script_path() + " for its run");
      }
    }
    std::size_t start = 0;
    while (start < content.size()) {
      std::size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      const std::string line = content.substr(start, end - start);
      start = end + 1;
      if (line.empty() || line == kOpeningLine) continue;
      const auto argv = parse_service_line(line);
      if (!argv) {
        log.error("延迟服务命令不合规, 不执行: " + text::printed(line));
        continue;
      }
      try {
        process::run(*argv, {.input = ""});
      } catch (const std::system_error&) {
        // systemctl is missing: as with a failing command, nothing stops the others.
      }
    }
  }
  reload_bus_configuration();
}

}  // namespace velm
