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

#include "common/text/utf8.h"
#include "common/utils/host_message.h"

namespace velm {

namespace {

// Finds host programs by matching desktop entries to commands that exist on disk.
// get_host_apps_list collects the *.desktop names from the default-applications list, searches the
// data directories for entries with those names and resolves their Exec words to paths. When that
// list is missing or does not parse, it returns the result of get_host_browser_list instead, which
// scans four fixed directories for entries that handle http. Both readers go through parse_ini,
// but only the list gets percent expansion. No state is kept between calls; the environment and
// the file system are read afresh.
constexpr const char* kListFile = "/usr/share/applications/dova-mimeapps.list";
constexpr const char* kCopyDir = "/tmp/lumeo_desktops";
constexpr const char* kOwnShareDir = "/opt/velm/usr/share";

// A file that breaks the INI rules, or a value whose percent expansion fails.
class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Section = std::vector<std::pair<std::string, std::string>>;  // file order, keys unique

// Sections stay in file order and their names are unique, because parse_ini reopens a section
// whose header appears again. find compares names exactly, letter case included, even when the
// keys were folded.
struct Ini {
  std::vector<std::pair<std::string, Section>> sections;

  const Section* find(std::string_view name) const {
    for (const auto& [n, s] : sections) {
      if (n == name) return &s;
    }
    return nullptr;
  }
};

// Returns a pointer into the section, valid only while that section is neither changed nor
// destroyed; null means the key is absent, which differs from a key with an empty value.
const std::string* lookup(const Section& s, std::string_view key) {
  for (const auto& [k, v] : s) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Holds "\r", so a file with CRLF line ends parses like one with plain newlines.
constexpr std::string_view kBlank = " \t\n\r\f\v";

std::string_view strip(std::string_view s) {
  std::size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// Folds ASCII letters only and leaves the bytes of multi-byte UTF-8 characters as they are,
// whatever the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool starts_with_dot(std::string_view name) { return !name.empty() && name.front() == '.'; }
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The INI dialect both readers share; `fold_case` matches keys without regard to letter case.
Ini parse_ini(std::string_view text, bool fold_case) {
  Ini ini;
  // cur and value point into vectors that grow during the loop. Each emplace_back is followed at
  // once by setting the pointer again, which keeps it from dangling after a reallocation; keep
  // that order.
  Section* cur = nullptr;
  std::string* value = nullptr;  // the last key's value, for continuation lines
  std::size_t indent_level = 0;
  std::size_t lineno = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineno;
    std::string_view stripped = strip(line);
    // Blank and comment lines are skipped before the indent test, so they neither end a continued
    // value nor change indent_level.
    if (stripped.empty() || stripped.front() == '#' || stripped.front() == ';') continue;
    std::size_t indent = line.find_first_not_of(kBlank);
    // A line indented deeper than the last key line continues its value: "a=x" followed by "  y"
    // gives "x\ny". indent_level is not updated here, so further continuation lines are still
    // measured against the key. Right after a header value is null, and an indented line is read
    // as a key.
    if (cur && value && indent > indent_level) {
      *value += '\n';
      *value += stripped;
      continue;
    }
    indent_level = indent;
    std::size_t close = stripped.rfind(']');
    // close >= 2 demands at least one character in the name: "[a]" has close 2, while "[]" has 1
    // and falls through to the errors below. The last "]" ends the name, and text after it is
    // ignored.
    if (stripped.front() == '[' && close != std::string_view::npos && close >= 2) {
      std::string name(stripped.substr(1, close - 1));
      auto it = std::find_if(ini.sections.begin(), ini.sections.end(),
                             [&](const auto& s) { return s.first == name; });
      if (it == ini.sections.end()) {
        ini.sections.emplace_back(name, Section{});
        it = std::prev(ini.sections.end());
      }
      cur = &it->second;
      // Without this, an indented first line of the new section would be appended to the last key
      // of the previous one.
      value = nullptr;
      continue;
    }
    if (!cur) {
      throw IniError("file contains no section headers (line " + std::to_string(lineno) + ")");
    }
    // The first "=" or ":" splits the line, so "a=b:c" has key "a" and value "b:c". A line with no
    // separator gets an empty key and throws below, before sep + 1 is used.
    std::size_t sep = stripped.find_first_of("=:");
    std::string_view key =
        sep == std::string_view::npos ? std::string_view{} : strip(stripped.substr(0, sep));
    if (key.empty()) {
      throw IniError("line " + std::to_string(lineno) + " is neither a section nor a key: '" +
                     std::string(stripped) + "'");
    }
    std::string k = fold_case ? lower(std::string(key)) : std::string(key);
    std::string v(strip(stripped.substr(sep + 1)));
    auto it = std::find_if(cur->begin(), cur->end(), [&](const auto& kv) { return kv.first == k; });
    if (it == cur->end()) {
      cur->emplace_back(k, std::move(v));
      value = &cur->back().second;
    } else {
      it->second = std::move(v);  // the last value wins, at the first place
      value = &it->second;
    }
  }
  return ini;
}

// "%%" is one percent sign, "%(key)s" the value of that key in the same section.
std::string expand(const Section& section, std::string_view rest, int depth = 1) {
  // The limit also ends cycles: a key that refers to itself recurses until depth 11 and throws.
  if (depth > 10) throw IniError("value references chain too deep: '" + std::string(rest) + "'");
  std::string out;
  while (!rest.empty()) {
    std::size_t p = rest.find('%');
    if (p == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, p);
    rest.remove_prefix(p);
    // rest starts with "%" here. For a lone "%" at the end, substr(1, 1) is empty, so neither
    // branch matches and the last one throws.
    if (rest.substr(1, 1) == "%") {
      out += '%';
      rest.remove_prefix(2);
    } else if (rest.substr(1, 1) == "(") {
      std::size_t close = rest.find(')');
      // For "%(k)s" close is 3, the key is the one character from index 2, and close + 2 = 5
      // characters are consumed. "%()s" has close 2 and is refused as an empty name.
      if (close == std::string_view::npos || close < 3 || rest.substr(close + 1, 1) != "s") {
        throw IniError("bad interpolation variable reference '" + std::string(rest) + "'");
      }
      std::string key(rest.substr(2, close - 2));
      rest.remove_prefix(close + 2);
      const std::string* v = lookup(section, key);
      if (!v) throw IniError("bad interpolation: no key '" + key + "' in the section");
      // The referenced value is raw text from the section, so it is expanded in turn if it holds a
      // "%" itself.
      out += v->find('%') == std::string::npos ? *v : expand(section, *v, depth + 1);
    } else {
      throw IniError("'%' must be followed by '%' or '(', found: '" + std::string(rest) + "'");
    }
  }
  return out;
}

// The whole file; `opened` is false when it cannot be opened or read (a directory included).
std::string read_all(const std::string& path, bool& opened) {
  std::string text;
  opened = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Opening a directory for reading succeeds and the failure comes only here. Text read so far
    // is dropped, so a caller never parses a partial file.
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  opened = true;
  return text;
}

// Desktop reader: keys without regard to case, no percent expansion; unopenable reads as empty.
Ini read_desktop(const std::string& path) {
  bool opened = false;
  std::string text = read_all(path, opened);
  // An empty Ini has no "Desktop Entry" section, so callers pass over an unreadable file just as
  // they do one without that section.
  if (!opened) return {};
  if (!utf8::is_valid(text)) throw IniError("the file is not valid UTF-8");
  return parse_ini(text, true);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The key must be given in lower case, because read_desktop has folded the keys: "NoDisplay=True"
// is found as "nodisplay". Any value but "true" in some letter case counts as unset.
bool is_set(const Section& s, std::string_view key) {
  const std::string* v = lookup(s, key);
  return v && lower(*v) == "true";
}

// A missing key and an empty value both come back as "", and callers treat them alike.
std::string value_of(const Section& s, std::string_view key) {
  const std::string* v = lookup(s, key);
  return v ? *v : std::string();
}

// The first word of an Exec line with its field-code percent signs removed.
std::string command_word(std::string_view exec) {
  // "foo %U" gives "foo", and a blank line gives an empty word, which callers must skip. Only the
  // percent sign is erased, so "foo%U" becomes "fooU".
  std::string_view s = strip(exec);
  std::string word(s.substr(0, s.find_first_of(kBlank)));
  word.erase(std::remove(word.begin(), word.end(), '%'), word.end());
  return word;
}

void add_once(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

std::string home_dir() {
  std::string home;
  // The password database is asked only when HOME is unset. A HOME that is empty or consists of
  // slashes ends up as "/".
  if (const char* h = std::getenv("HOME")) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    throw std::runtime_error("cannot determine the home directory");
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  return home.empty() ? "/" : home;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The names of a directory that do not begin with ".", sorted; an unreadable one has none.
std::vector<std::string> visible_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    // This also drops "." and "..", without which find_desktop_files would climb to the parent
    // directory.
    if (!starts_with_dot(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the order of the results repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

using DirId = std::pair<dev_t, ino_t>;

// Every *.desktop at any depth below `dir`: links to directories are followed, and each
// directory is entered once, so link cycles end.
void find_desktop_files(const std::string& dir, std::set<DirId>& seen,
                        std::vector<std::string>& out) {
  std::vector<std::string> names = visible_names(dir);
  // Entries at this level are listed before those of subdirectories. The suffix alone decides, so
  // a dangling link or a directory named "x.desktop" is listed too, and the caller has to cope
  // with it.
  for (const auto& name : names) {
    if (ends_with(name, ".desktop")) out.push_back(join(dir, name));
  }
  for (const auto& name : names) {
    std::string sub = join(dir, name);
    struct stat st;
    if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Device and inode together identify a directory whatever path led to it. The caller puts the
    // starting directory in seen, so a link back to the top is not entered either.
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    find_desktop_files(sub, seen, out);
  }
}

// Copies a lumeo-format entry aside, never through a link or into a directory not our own.
void copy_lumeo_desktop(const std::string& path, const std::string& name) {
  // A directory left by an earlier run is accepted here and examined below. Any other failure
  // throws, and get_host_apps_list does not catch it.
  if (::mkdir(kCopyDir, 0755) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), std::string("mkdir ") + kCopyDir);
  }
  struct stat st;
  // lstat does not follow links, so a symbolic link in the directory's place fails the S_ISDIR
  // test. The return is silent, and the caller still lists the entry.
  if (::lstat(kCopyDir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::string target = std::string(kCopyDir) + "/" + name;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;
  ShellUtils::copy_file(path, target);
}

void print_line(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> HostMessage::get_host_apps_list(
    const std::optional<std::string>& lumeo_exec_bin_path) {
  // The fallback puts the browsers in the first list and leaves the second empty.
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
    bool opened = false;
    std::string text = read_all(kListFile, opened);
    if (!opened) throw IniError("the file cannot be opened");
    if (!utf8::is_valid(text)) throw IniError("the file is not valid UTF-8");
    // Keys keep their letter case here, so "%(key)s" must spell the key exactly as the file does.
    Ini list = parse_ini(text, false);
    for (const auto& [name, section] : list.sections) {
      for (const auto& [key, raw] : section) {
        // Every value in every section is expanded, so a single bad "%" anywhere abandons the
        // whole list and leads to the fallback.
        std::string value = expand(section, raw);
        std::string_view rest = value;
        // Values are split at ";": "a.desktop;b.desktop;" yields two names and an empty last piece
        // that is dropped. strip also removes the newline that a continuation line leaves before a
        // name.
        while (true) {
          std::size_t semi = rest.find(';');
          std::string_view piece = strip(rest.substr(0, semi));
          if (!piece.empty() && ends_with(piece, ".desktop")) desktop_file_set.emplace(piece);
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
  if (xdg && *xdg) {
    std::string_view rest = xdg;
    while (true) {
      std::size_t colon = rest.find(':');
      // Empty parts, as in "/a::/b", are kept here and skipped in the search loop. These are data
      // directories, so their applications folders are reached by the recursive search.
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    print_line("WARNING: 环境变量 XDG_DATA_DIRS 未设置!!!!");
    dirs = {"/usr/share/applications/", "/usr/local/share/applications/",
            "/opt/lumeo/share/applications/", join(home_dir(), ".local/share/applications/")};
  }

  std::vector<std::string> app_list;
  std::vector<std::string> lumeo_desktop_list;
  for (const auto& dir : dirs) {
    if (dir == kOwnShareDir) continue;
    struct stat st;
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0) continue;
    // The set is new for each starting directory, so a folder reachable from two of them is
    // searched twice; add_once keeps repeats out of the results.
    std::set<DirId> seen{{st.st_dev, st.st_ino}};
    std::vector<std::string> found;
    find_desktop_files(dir, seen, found);
    for (const auto& path : found) {
      std::string name = path.substr(path.rfind('/') + 1);
      // Only the file name is compared, so an entry matches at any depth, and entries of the same
      // name in several directories are each processed.
      if (!desktop_file_set.count(name)) continue;
      if (!exists(path)) {
        print_line("异常----跳过不存在的 " + path);
        continue;
      }
      Ini desktop;
      try {
        desktop = read_desktop(path);
      } catch (const IniError& e) {
        // One broken entry must not cost the user every other application.
        print_line("异常----解析 " + path + "， 格式错误: " + e.what());
        continue;
      }
      const Section* entry = desktop.find("Desktop Entry");
      if (!entry) {
        print_line("异常----解析 " + path + "， 无Desktop Entry区域");
        continue;
      }
      if (is_set(*entry, "nodisplay")) {
        print_line("异常----跳过 " + path + "， 不显示");
        continue;
      }
      if (is_set(*entry, "hidden")) {
        print_line("异常----跳过 " + path + "， 被隐藏");
        continue;
      }
      // There is no continue after this, so such an entry can add to both returned lists.
      if (!value_of(*entry, "x-lumeo").empty()) {
        copy_lumeo_desktop(path, name);
        add_once(lumeo_desktop_list, path);
      }
      std::string exec = value_of(*entry, "exec");
      std::string word = command_word(exec);
      if (word.empty()) continue;
      // Every prefix under which the command exists adds a path, so one entry can yield several.
      // For an absolute word like "/opt/x/run" the check of the bare word after this loop is the
      // one that finds it.
      for (const auto& prefix : {"/usr/bin/", "/usr/local/bin/", "/snap/bin/", "/opt/lumeo/bin/"}) {
        if (exists(prefix + word)) add_once(app_list, prefix + word);
      }
      if (exists(word)) add_once(app_list, word);
    }
  }
  return {app_list, lumeo_desktop_list};
}

std::vector<std::string> HostMessage::get_host_browser_list(
    const std::optional<std::string>& lumeo_exec_bin_path) {
  const std::vector<std::string> dirs = {"/usr/share/applications", "/usr/local/share/applications",
                                         "/opt/lumeo/share/applications",
                                         join(home_dir(), ".local/share/applications")};
  std::vector<std::string> browser_list;
  for (const auto& dir : dirs) {
    if (!exists(dir)) continue;
    // Unlike the search for applications, this one does not descend into subdirectories and does
    // not consult XDG_DATA_DIRS.
    for (const auto& name : visible_names(dir)) {
      if (!ends_with(name, ".desktop")) continue;
      std::string path = dir + "/" + name;
      try {
        Ini desktop = read_desktop(path);
        const Section* entry = desktop.find("Desktop Entry");
        if (!entry || is_set(*entry, "nodisplay") || is_set(*entry, "hidden")) continue;
        std::string mime = value_of(*entry, "mimetype");
        // A substring test, so "x-scheme-handler/https" matches as well.
        if (mime.find("x-scheme-handler/http") == std::string::npos) continue;
        std::string lumeo = value_of(*entry, "x-lumeo");
        if (!lumeo.empty()) {
          // Without the constant this entry cannot be placed; the others still can.
          if (!lumeo_exec_bin_path) continue;
          // The x-lumeo value is used as a file name below the given directory, and Exec is not
          // consulted. The path is added without checking that it exists.
          browser_list.push_back(*lumeo_exec_bin_path + "/" + lumeo);
          continue;
        }
        std::string word = command_word(value_of(*entry, "exec"));
        if (word.empty()) continue;
        for (const auto& candidate :
             {"/usr/bin/" + word, "/usr/local/bin/" + word, "/snap/bin/" + word, word}) {
          // Plain push_back keeps repeats: two entries with the same command list its path twice.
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
