// The command-line entry of the sorter: gathers .deb files from words, prints the report.
#include <fmt/format.h>
#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "install/depsort/dep_sort.h"

namespace velm::depsort {

namespace {

namespace fs = std::filesystem;

bool ends_with_deb(const std::string& s) { return s.size() >= 4 && s.ends_with(".deb"); }

// The error_code form makes a missing or unreadable path answer false instead of throwing. Links
// are followed, so a link to a regular file counts as one.
bool is_regular(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// In /w, "debs/../a.deb" becomes "/w/a.deb". This lets main's duplicate check match different
// spellings of a path. The tidying works on the text alone and resolves no links; if the working
// directory cannot be had, the path is used as given.
std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return (ec ? fs::path(path) : p).lexically_normal().string();
}

// "~" and "~user" at the start of a word; an unknown user leaves the word as it is.
std::string expand_home(const std::string& word) {
  if (word.empty() || word[0] != '~') return word;
  std::size_t slash = word.find('/');
  // "~bob/x" has its slash at 4, so three characters from 1 give "bob". "~/x" has it at 1, which
  // leaves an empty name: the current user.
  std::string user = word.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    // HOME comes first, and the password database is asked only when it is unset.
    if (const char* h = std::getenv("HOME")) {
      home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid())) {
      home = pw->pw_dir;
    } else {
      return word;
    }
  } else if (const passwd* pw = ::getpwnam(user.c_str())) {
    home = pw->pw_dir;
  } else {
    return word;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string out = home + (slash == std::string::npos ? "" : word.substr(slash));
  // Trailing slashes were cut from home so that "/" and "~/x" join to "/x" and not "//x"; a bare
  // "~" with home "/" then comes out empty and is restored here.
  return out.empty() ? "/" : out;
}

std::string join_path(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Top-down, names in byte order: a directory's .deb files, then its subdirectories. Links to
// directories are not entered; unreadable directories are passed over.
void walk(const std::string& top, std::vector<std::string>& out) {
  // A stack of directories still to be read takes the place of recursion, so the depth of the tree
  // does not use up the call stack.
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<std::string> files, subdirs;
    for (const fs::directory_entry& entry : it) {
      std::string name = entry.path().filename().string();
      std::error_code e1, e2;
      // is_directory follows links, so a link to a directory arrives here and is then left out,
      // which keeps a link to a parent from looping forever. It is not taken as a file either,
      // even if its name ends in .deb.
      if (entry.is_directory(e1)) {
        if (!entry.is_symlink(e2)) subdirs.push_back(name);
      } else if (ends_with_deb(name)) {
        files.push_back(name);
      }
    }
    std::sort(files.begin(), files.end());
    std::sort(subdirs.begin(), subdirs.end());
    for (const std::string& f : files) out.push_back(join_path(dir, f));
    // Pushed in reverse because the last one in is read first: b then a on the stack means a and
    // everything under it come before b.
    for (auto s = subdirs.rbegin(); s != subdirs.rend(); ++s) pending.push_back(join_path(dir, *s));
  }
}

// The order of the tests matters: an existing .deb whose name contains "*" or "?" is taken
// literally before the word can count as a pattern, and a directory comes last. A word that fits
// none of them adds nothing and prints nothing.
void gather(const std::string& raw, std::vector<std::string>& out) {
  const std::string word = expand_home(raw);
  if (is_regular(word) && ends_with_deb(word)) {
    out.push_back(absolute(word));
  } else if (word.find_first_of("*?") != std::string::npos) {
    glob_t g{};
    // Without flags glob returns its matches sorted, and a pattern that matches nothing gives a
    // nonzero status. Directories among the matches are filtered out, not walked.
    if (::glob(word.c_str(), 0, nullptr, &g) == 0) {
      for (std::size_t i = 0; i < g.gl_pathc; ++i) {
        std::string match = g.gl_pathv[i];
        if (is_regular(match) && ends_with_deb(match)) out.push_back(absolute(match));
      }
    }
    ::globfree(&g);
  } else if (std::error_code ec; fs::is_directory(word, ec)) {
    walk(word, out);
  }
}

void usage(const std::string& prog) {
  const std::string rule(50, '=');
  for (const std::string& line :
       {std::string("Deb包依赖分析工具"), rule, std::string("用法:"),
        "  " + prog + " package1.deb package2.deb ...", "  " + prog + " *.deb",
        std::string("\n示例:"), "  " + prog + " python3-pyqt5*.deb",
        "  " + prog + " /path/to/debs/*.deb", std::string("\n功能:"),
        std::string("  - 分析deb包之间的依赖关系"), std::string("  - 支持Depends和Pre-Depends"),
        std::string("  - 考虑版本约束"), std::string("  - 检测循环依赖"),
        std::string("  - 生成正确的安装顺序"), rule}) {
    log(line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Must come first, since the usage text and the error messages below also go through log and
  // would not appear.
  ENABLE_LOGGING = true;
  if (argc < 2) {
    usage(argc > 0 ? argv[0] : "velm-depsort");
    return 1;
  }
  std::vector<std::string> found;
  for (int i = 1; i < argc; ++i) gather(argv[i], found);
  if (found.empty()) {
    log("错误: 没有找到deb文件");
    return 1;
  }
  std::vector<std::string> deb_files;
  std::set<std::string> seen;
  for (std::string& path : found) {
    // The set takes its copy before the path is moved away. The first occurrence keeps its place,
    // so the order of the arguments is preserved.
    if (seen.insert(path).second) deb_files.push_back(std::move(path));
  }
  log(fmt::format("找到 {} 个deb文件", deb_files.size()));

  DepSort sorter;
  std::vector<std::string> order = sorter.analyze(deb_files);
  // Empty means that no file could be read, or that the graph step found a conflict or an unmet
  // "=" requirement.
  if (order.empty()) {
    log("\n分析失败!");
    return 1;
  }
  // Must be the same object that analyze ran on, because the report looks names and versions up in
  // its packages.
  sorter.gen_install_cmd(order);
  return 0;
}

}  // namespace velm::depsort
