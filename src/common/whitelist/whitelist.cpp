/*
 * Applies one package's whitelist entry to the host: it restarts units, deletes and copies files,
 * writes command wrappers, makes links and runs shell lines. The constructor loads the file and
 * leaves the entry in `conf`, which the actions share without reading the file again. An action
 * returns at once without an entry; otherwise it takes its list from list_member and works through
 * it item by item. Where an item has its own try block, a failure prints a line and the loop goes
 * on with the next.
 */
#include "common/whitelist/whitelist.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/fs/fd.h"
#include "common/fs/path_text.h"
#include "common/process/run.h"
#include "common/process/shell_quote.h"
#include "common/text/printed.h"

namespace velm {

namespace fs = std::filesystem;

namespace {

// How an item of the wrong type reads in a message: as the whitelist holds it.
std::string shown(const Json& value) {
  return value.is_string() ? value.get<std::string>() : text::printed(value);
}

std::string not_text(const Json& value) {
  return fmt::format("not a text: {}", text::printed(value));
}

std::string not_a_list(const Json& value) {
  return fmt::format("not a list: {}", text::printed(value));
}

// A command name that a shell reads as itself: letters, digits and _@%+=:,.- only, no
// leading "-", not "." and no "..".
bool plain_command_name(const std::string& name) {
  if (name.empty() || name == "." || name.front() == '-' || name.find("..") != std::string::npos) {
    return false;
  }
  // "/" is not in the set, so a name cannot point into another directory; blanks, quotes and bytes
  // outside ASCII fail here too.
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("_@%+=:,.-").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

mode_t process_umask() {
  // umask can be read only by setting it, so the second call puts the old mask back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

void print_line(const std::string& line) {
  // Written by length, so a zero byte inside the line does not cut it short.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// No exception from loading the file leaves the constructor: a failed load ends as an empty
// object, and `conf` as null.
WhiteList::WhiteList(std::string package_, std::optional<std::string> container_name_)
    : package(std::move(package_)), container_name(std::move(container_name_)) {
  try {
    white = get_config_json(WHITELIST_FILE);
  } catch (const std::exception&) {
    white = nullptr;
  }
  if (!white.is_object()) white = Json::object();
  // The lookup uses the member `package`; the parameter `package_` has been moved from by now.
  const auto it = white.find(package);
  // A stored null looks the same as no entry, so check_whitelist turns both away.
  conf = it == white.end() ? Json(nullptr) : *it;
}

// Missing, null and wrongly typed members all come back as null, which the callers' loops walk as
// an empty list. Without a `wrong` handler, as for "services", a wrong type is skipped silently.
Json WhiteList::list_member(const char* key, const std::function<void(const Json&)>& wrong) const {
  if (!conf.is_object()) return nullptr;  // an entry that is no object holds nothing
  const auto it = conf.find(key);
  if (it == conf.end() || it->is_null()) return nullptr;
  if (!it->is_array()) {
    if (wrong) wrong(*it);
    return nullptr;
  }
  // Returned as a copy, which a caller's range loop keeps alive until it ends.
  return *it;
}

void WhiteList::update_services() {
  if (!check_whitelist()) return;
  for (const Json& unit : list_member("services")) {
    if (!unit.is_string()) continue;
    // An argument vector: a unit name is never shell text.
    process::run({"systemctl", "restart", unit.get<std::string>()});
  }
}

namespace {

// Shared by the removal and the install lists. The try block sits inside the loop, so a bad item
// or a failed command does not stop the paths after it.
void remove_listed(const Json& paths) {
  for (const Json& path : paths) {
    try {
      if (!path.is_string()) throw JsonTypeError(not_text(path));
      // The quotes keep a path with blanks one argument and stop the shell from expanding patterns
      // in it.
      ShellUtils::run_command("rm -rf " + process::shell_quote(path.get<std::string>()));
    } catch (const std::exception& e) {
      print_line("删除文件 " + shown(path) + " 失败: " + e.what());
    }
  }
}

void wrong_paths(const Json& value) {
  print_line("删除文件 " + shown(value) + " 失败: " + not_a_list(value));
}

}  // namespace

void WhiteList::remove_files() {
  if (!check_whitelist()) return;
  remove_listed(list_member("remove_files", wrong_paths));
}

void WhiteList::install_remove_files() {
  if (!check_whitelist()) return;
  remove_listed(list_member("install_remove_files", wrong_paths));
}

void WhiteList::update_bin_files() {
  if (!check_whitelist()) return;
  const std::string dir = std::string(BASE_VELM_PATH) + EXEC_USR_BIN_PATH;
  const auto wrong = [&](const Json& value) {
    print_line(fmt::format("创建bin文件 {}/{} 失败: {}", dir, shown(value), not_a_list(value)));
  };
  for (const Json& item : list_member("command", wrong)) {
    // Taken before the type check, so that the failure message can show an item that is not a
    // text.
    const std::string name = shown(item);
    const std::string path = dir + "/" + name;
    try {
      if (!item.is_string()) throw JsonTypeError(not_text(item));
      // The name becomes a file name and a bare word of the wrapper that the host's shell
      // runs: only a plain command name, nothing that leaves the directory, changes the line
      // or reads as an option of velm run.
      if (!plain_command_name(name)) throw std::invalid_argument("not a command name: " + name);
      // Reached only after both checks, so a refused item creates neither the directory nor a
      // file.
      fs::create_directories(dir);
      files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!fd) files::throw_errno("cannot open " + path);
      // For the command "foo" the second line reads: velm run, the quoted package, foo "$@". The
      // quoted "$@" hands the caller's arguments on unchanged, blanks included.
      files::write_all(
          fd.get(),
          fmt::format("#!/bin/bash\nvelm run {} {} \"$@\"\n", process::shell_quote(package), name),
          "cannot write " + path);
      // As chmod +x adds them: execute wherever the umask lets it.
      struct stat st {};
      // With umask 022 a new file opens as 0644 and gains 0111, giving 0755; with 077 it goes from
      // 0600 to 0700. An existing file keeps its other mode bits, since open applies 0666 only
      // when it creates one.
      if (::fstat(fd.get(), &st) != 0 ||
          ::fchmod(fd.get(), (st.st_mode & 07777) | (0111 & ~process_umask())) != 0) {
        files::throw_errno("cannot make " + path + " executable");
      }
    } catch (const std::exception& e) {
      print_line(fmt::format("创建bin文件 {} 失败: {}", path, e.what()));
    }
  }
}

void WhiteList::create_symbol_link() {
  if (!check_whitelist()) return;
  // Checked before the list is read: for a package with an entry, a missing name throws to the
  // caller even if no links are listed.
  if (!container_name) throw std::logic_error("create_symbol_link needs the environment's name");
  const auto wrong = [](const Json& value) { print_line("无法创建软链接：" + not_a_list(value)); };
  for (const Json& item : list_member("symbol_link", wrong)) {
    if (!item.is_string()) {
      print_line("无法创建软链接：" + not_text(item));
      continue;
    }
    const std::string listed = item.get<std::string>();
    const std::string link = files::tidy(listed);
    // `listed` follows "/merge" directly and so has to begin with "/": "/usr/share/x" in the
    // environment "env" leads to env/merge/usr/share/x under the save path.
    const std::string target =
        files::tidy(std::string(PACKAGE_SAVE_PATH) + *container_name + "/merge" + listed);
    const std::string parent = files::dirname(link);
    if (!parent.empty()) fs::create_directories(parent);  // a failure here ends the action
    // symlink neither replaces an existing path nor needs its target to exist, so a link may be
    // made before the file it leads to.
    if (::symlink(target.c_str(), link.c_str()) == 0) continue;
    if (errno == EEXIST) {
      print_line("错误：" + listed + " 已经存在。");
    } else {
      print_line("无法创建软链接：" +
                 std::system_error(errno, std::generic_category(), link).code().message() + ": '" +
                 target + "' -> '" + link + "'");
    }
  }
}

void WhiteList::update_copy_files() {
  if (!check_whitelist()) return;
  const auto wrong = [](const Json& value) {
    // No item exists yet when the whole member has the wrong type, so "None" stands for both
    // paths.
    print_line(fmt::format("copy 文件 None None 失败: {}", not_a_list(value)));
  };
  for (const Json& item : list_member("copy_files", wrong)) {
    const auto field = [&](const char* key) -> std::optional<std::string> {
      if (!item.is_object()) return std::nullopt;
      const auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const auto source = field("source");
    const auto target = field("target");
    try {
      if (!source || !target) {
        throw JsonTypeError("a copy needs a text \"source\" and \"target\": " +
                            text::printed(item));
      }
      // Shell text on purpose: the whitelist's sources are patterns.
      run_command("cp  -r " + *source + " " + *target);
    } catch (const std::exception& e) {
      print_line(fmt::format("copy 文件 {} {} 失败: {}", source.value_or("None"),
                             target.value_or("None"), e.what()));
    }
  }
}

void WhiteList::update_cmdline() {
  if (!check_whitelist()) return;
  // No handler is passed and nothing is caught here: a member that is no list is skipped silently,
  // and an exception from a command ends the loop.
  for (const Json& line : list_member("cmdline")) run_command(shown(line));
}

std::optional<Json> WhiteList::get_cups_white_filters() {
  if (!check_whitelist()) return std::nullopt;
  if (!conf.is_object()) return Json::array();
  const auto it = conf.find("cups_filters");
  if (it == conf.end()) return Json::array();
  if (it->is_null()) return std::nullopt;
  // Handed over with its type unchecked, so the caller must not assume a list.
  return *it;
}

}  // namespace velm
