// Host application and browser discovery over the desktop's default-applications list, the XDG
// data directories and desktop entry files.

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fs/fd.h"
#include "common/fs/path_text.h"
#include "common/text/ascii.h"
#include "common/text/ini.h"
#include "common/text/join.h"
#include "common/text/utf8.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"

namespace velm {

namespace {

using text::Ini;
using Section = Ini::Section;

// The desktop file names in this list decide which entries get_host_apps_list may report. If the
// file is missing or cannot be parsed, that method returns the browser list instead.
constexpr const char* kListFile = "/usr/share/applications/dova-mimeapps.list";

bool starts_with_dot(std::string_view name) { return !name.empty() && name.front() == '.'; }

// The whole file, when it can be opened and read (a directory cannot).
std::optional<std::string> read_whole(const std::string& path) {
  // Only a system_error becomes nullopt; any other exception passes through to the caller.
  try {
    return files::read_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Desktop reader: keys without regard to case, no percent expansion; unopenable reads as empty.
Ini read_desktop(const std::string& path) {
  const std::optional<std::string> content = read_whole(path);
  return text::parse_desktop_entry(content.value_or(""));
}

// stat follows links, so a dangling link counts as missing, as does any path stat fails on. A
// directory counts as existing, which is why callers must reject an empty command word first.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A missing key reads as false. "TRUE" and "True" count as set, while "1" or "yes" do not.
bool is_set(const Ini& ini, const Section& s, std::string_view key) {
  const std::string* v = ini.value(s, key);
  return v && text::lower(*v) == "true";
}

// A missing key and an empty value both give "", so callers need only test empty().
std::string value_of(const Ini& ini, const Section& s, std::string_view key) {
  const std::string* v = ini.value(s, key);
  return v ? *v : std::string();
}

// The first word of an Exec line with its field-code percent signs removed.
std::string command_word(std::string_view exec) {
  // For " viewer %U" the trimmed text is cut at the first blank, giving "viewer". Only the percent
  // sign itself is erased, so "view%U" becomes "viewU". A blank line gives "".
  std::string_view s = text::trim(exec);
  std::string word(s.substr(0, s.find_first_of(text::kAsciiBlanks)));
  word.erase(std::remove(word.begin(), word.end(), '%'), word.end());
  return word;
}

// The linear search keeps entries in the order they were found, which a sorted set would lose.
void add_once(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// HOME wins over the password database whenever it is set, even when empty. Trailing slashes are
// dropped, so "/home/u//" becomes "/home/u".
std::string home_dir() {
  std::string home;
  if (const char* h = std::getenv("HOME")) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    throw std::runtime_error("cannot determine the home directory");
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  // Stripping slashes turns "/" into an empty string, so the root is put back here.
  return home.empty() ? "/" : home;
}

// The names of a directory that do not begin with ".", sorted; an unreadable one has none.
std::vector<std::string> visible_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    if (!starts_with_dot(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

using DirId = std::pair<dev_t, ino_t>;

// Every *.desktop at any depth below `dir`: links to directories are followed, and each
// directory is entered once, so link cycles end.
void find_desktop_files(const std::string& dir, std::set<DirId>& seen,
                        std::vector<std::string>& out) {
  // The names are collected and the directory closed before any descent, so deep trees do not pile
  // up open directory handles.
  std::vector<std::string> names = visible_names(dir);
  // This directory's own entries go out before those of its subdirectories. Only the name is
  // tested here, so whatever bears the suffix is listed, and the caller has to cope with
  // unreadable ones.
  for (const auto& name : names) {
    if (name.ends_with(".desktop")) out.push_back(text::join(dir, name));
  }
  for (const auto& name : names) {
    std::string sub = text::join(dir, name);
    struct stat st;
    if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A directory is known by device and inode, not by path, so one reached through two links is
    // entered once. The caller seeds the set with the starting directory to cover links back to
    // it.
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    find_desktop_files(sub, seen, out);
  }
}

// Copies a lumeo-format entry aside, never through a link or into a directory not our own.
void copy_lumeo_desktop(const std::string& path, const std::string& name) {
  const std::string copy_dir = files::tidy(PathManager::LUMEO_DESKTOP_TMPPATH);
  if (::mkdir(copy_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + copy_dir);
  }
  struct stat st;
  // This check must follow mkdir, because EEXIST is also reported when a file or a link holds the
  // name. lstat judges the link itself, so a link fails S_ISDIR and nothing is copied.
  if (::lstat(copy_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return;
  }
  std::string target = copy_dir + "/" + name;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;
  ShellUtils::copy_file(path, target);
}

void print_line(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

// The first list holds paths of existing programs, the second the paths of entries carrying
// X-Lumeo. Both keep discovery order without repeats, except that the fallback returns the browser
// list as it comes and an empty second list.
std::pair<std::vector<std::string>, std::vector<std::string>> HostMessage::get_host_apps_list(
    const std::optional<std::string>& lumeo_exec_bin_path) {
  auto fallback = [&] {
    return std::pair<std::vector<std::string>, std::vector<std::string>>(
        get_host_browser_list(lumeo_exec_bin_path), {});
  };
  if (!exists(kListFile)) {
    print_line(std::string("WARN: dova mimeapp file ") + kListFile +
               " not exsit...fallback to only-host-browser redirect");
    return fallback();
  }

  std::set<std::string> desktop_file_set;
  try {
    // Unreadable and badly encoded lists throw into the same handler as syntax errors, so a partly
    // filled set is never used.
    const std::optional<std::string> content = read_whole(kListFile);
    if (!content) throw text::IniError("the file cannot be opened");
    if (!utf8::is_valid(*content)) throw text::IniError("the file is not valid UTF-8");
    const Ini list = Ini::parse(*content);
    for (const auto& [name, section] : list.sections()) {
      for (const auto& [key, raw] : section) {
        const std::string value = list.expand(section, raw);
        std::string_view rest = value;
        // "a.desktop; b.desktop;" yields "a.desktop", "b.desktop" and an empty last piece, which
        // is dropped. The piece is handled before the npos test so that text after the last
        // semicolon still counts.
        while (true) {
          std::size_t semi = rest.find(';');
          std::string_view piece = text::trim(rest.substr(0, semi));
          if (!piece.empty() && piece.ends_with(".desktop")) desktop_file_set.emplace(piece);
          if (semi == std::string_view::npos) break;
          rest.remove_prefix(semi + 1);
        }
      }
    }
  } catch (const std::exception& e) {
    print_line(std::string("WARN: some expections occurs while parsing mimeapp.list ") + kListFile +
               " : " + e.what());
    return fallback();
  }

  std::vector<std::string> dirs;
  const char* xdg = std::getenv("XDG_DATA_DIRS");
  // An empty variable is treated like an unset one. Empty pieces, as in "/a::/b", are kept here
  // and skipped when the directories are visited.
  if (xdg && *xdg) {
    std::string_view rest = xdg;
    while (true) {
      std::size_t colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    print_line("WARNING: 环境变量 XDG_DATA_DIRS 未设置!!!!");
    dirs = {std::string(PathManager::APPLICATIONS_PATH) + "/", "/usr/local/share/applications/",
            "/opt/lumeo/share/applications/", text::join(home_dir(), ".local/share/applications/")};
  }

  // Our own applications' shared data is no host application.
  const std::string own_share_dir = std::string(PathManager::BASE_VELM_PATH) + "/usr/share";
  std::vector<std::string> app_list;
  std::vector<std::string> lumeo_desktop_list;
  for (const auto& dir : dirs) {
    if (dir == own_share_dir) continue;
    struct stat st;
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0) continue;
    // The set is fresh for each listed directory, so overlapping directories are searched again;
    // add_once drops the repeated results.
    std::set<DirId> seen{{st.st_dev, st.st_ino}};
    std::vector<std::string> found;
    find_desktop_files(dir, seen, found);
    for (const auto& path : found) {
      std::string name = path.substr(path.rfind('/') + 1);
      // Matching uses the bare file name, so the depth at which an entry was found does not
      // matter.
      if (!desktop_file_set.count(name)) continue;
      // The search lists names without checking them, so a dangling link can get this far.
      if (!exists(path)) {
        print_line("异常----跳过不存在的 " + path);
        continue;
      }
      Ini desktop;
      try {
        desktop = read_desktop(path);
      } catch (const text::IniError& e) {
        // One broken entry must not cost the user every other application.
        print_line("异常----解析 " + path + "， 格式错误: " + e.what());
        continue;
      }
      const Section* entry = desktop.section("Desktop Entry");
      if (!entry) {
        print_line("异常----解析 " + path + "， 无Desktop Entry区域");
        continue;
      }
      if (is_set(desktop, *entry, "NoDisplay")) {
        print_line("异常----跳过 " + path + "， 不显示");
        continue;
      }
      if (is_set(desktop, *entry, "Hidden")) {
        print_line("异常----跳过 " + path + "， 被隐藏");
        continue;
      }
      // This comes before the Exec handling, so an entry without a usable command still reaches
      // the second list.
      if (!value_of(desktop, *entry, "X-Lumeo").empty()) {
        copy_lumeo_desktop(path, name);
        add_once(lumeo_desktop_list, path);
      }
      std::string word = command_word(value_of(desktop, *entry, "Exec"));
      // With an empty word, "/usr/local/bin/" would pass the existence test as a directory and be
      // listed as a program.
      if (word.empty()) continue;
      // Every prefix that holds the program adds its own path; the search does not stop at the
      // first hit.
      for (const std::string prefix : {PathManager::EXEC_USR_BIN_PATH, "/usr/local/bin",
                                       "/snap/bin", PathManager::LUMEO_EXEC_BIN_PATH}) {
        if (exists(prefix + "/" + word)) add_once(app_list, prefix + "/" + word);
      }
      // This catches Exec lines that already give a full path, such as "/opt/x/run".
      if (exists(word)) add_once(app_list, word);
    }
  }
  return {app_list, lumeo_desktop_list};
}

// Unlike get_host_apps_list, this looks only at the top level of four fixed directories, ignores
// the default-applications list and keeps duplicates.
std::vector<std::string> HostMessage::get_host_browser_list(
    const std::optional<std::string>& lumeo_exec_bin_path) {
  const std::vector<std::string> dirs = {
      PathManager::APPLICATIONS_PATH, "/usr/local/share/applications",
      "/opt/lumeo/share/applications", text::join(home_dir(), ".local/share/applications")};
  std::vector<std::string> browser_list;
  for (const auto& dir : dirs) {
    if (!exists(dir)) continue;
    for (const auto& name : visible_names(dir)) {
      if (!name.ends_with(".desktop")) continue;
      std::string path = dir + "/" + name;
      try {
        Ini desktop = read_desktop(path);
        const Section* entry = desktop.section("Desktop Entry");
        if (!entry || is_set(desktop, *entry, "NoDisplay") || is_set(desktop, *entry, "Hidden")) {
          continue;
        }
        std::string mime = value_of(desktop, *entry, "MimeType");
        // The substring test also accepts "x-scheme-handler/https".
        if (mime.find("x-scheme-handler/http") == std::string::npos) continue;
        std::string lumeo = value_of(desktop, *entry, "X-Lumeo");
        if (!lumeo.empty()) {
          // Without the constant this entry cannot be placed; the others still can.
          if (!lumeo_exec_bin_path) continue;
          // The path is built from the X-Lumeo value rather than Exec, and is added without an
          // existence test.
          browser_list.push_back(*lumeo_exec_bin_path + "/" + lumeo);
          continue;
        }
        std::string word = command_word(value_of(desktop, *entry, "Exec"));
        if (word.empty()) continue;
        for (const auto& candidate : {std::string(PathManager::EXEC_USR_BIN_PATH) + "/" + word,
                                      "/usr/local/bin/" + word, "/snap/bin/" + word, word}) {
          if (exists(candidate)) browser_list.push_back(candidate);
        }
      } catch (const std::exception&) {
        continue;  // a broken entry is passed over silently
      }
    }
  }
  return browser_list;
}

}  // namespace velm
