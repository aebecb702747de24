// WhiteList::update_usr_desktops: the listed desktop entries of the host get NoDisplay=true.
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/path_text.h"
#include "common/process/shell_quote.h"
#include "common/text/lines.h"
#include "common/whitelist/whitelist.h"

namespace velm {
namespace {

// The encoding that `file -L -i` names: the text after the last "charset=" up to the end of its
// word; "utf-8" when the output names none (a missing file, say).
std::string probed_charset(const std::string& output) {
  const auto at = output.rfind("charset=");
  if (at == std::string::npos) return "utf-8";
  std::string name = output.substr(at + 8);
  const auto end = name.find_first_of(" \t\r\n;");
  if (end != std::string::npos) name.resize(end);
  return name;
}

// All of `in` from one encoding to another; absent when a byte does not convert or iconv does
// not know an encoding.
std::optional<std::string> convert(const std::string& in, const std::string& from,
                                   const std::string& to) {
  iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string input = in;
  char* src = input.data();
  std::size_t src_left = input.size();
  char buf[8192];
  bool ok = true;
  while (src_left > 0) {
    char* dst = buf;
    std::size_t dst_left = sizeof buf;
    const std::size_t rc = ::iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf, sizeof buf - dst_left);
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  if (ok) {
    char* dst = buf;
    std::size_t dst_left = sizeof buf;
    ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buf, sizeof buf - dst_left);
  }
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

// The entry hidden: every "NoDisplay=" line becomes "NoDisplay=true"; an entry whose
// [Desktop Entry] group has none gets the line at the end of that group, where the key belongs
// (after an action group it would hide nothing). A file without that group gets it at the very
// end. The trailing line ends go.
std::string hidden(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  bool found = false;                    // anywhere
  bool in_main = false;                  // the line is inside [Desktop Entry]
  bool main_found = false;               // [Desktop Entry] holds a NoDisplay line
  std::optional<std::size_t> main_last;  // its last line that is not blank
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    if (line.starts_with('[')) {
      in_main = line == "[Desktop Entry]";
      if (in_main) main_last = i;
      continue;
    }
    if (line.starts_with("NoDisplay=")) {
      line = "NoDisplay=true";
      found = true;
      main_found = main_found || in_main;
    }
    if (in_main && !line.empty()) main_last = i;
  }
  if (main_last && !main_found) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*main_last + 1), "NoDisplay=true");
  } else if (!main_last && !found) {
    lines.push_back("NoDisplay=true");
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool hide_entry(const std::string& path, const std::string& charset) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return false;
  const std::string target = real;
  files::Fd fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string bytes = files::read_all(fd.get(), target);
  const auto text = convert(bytes, charset, "UTF-8");
  if (!text) return false;
  const auto encoded = convert(hidden(text::to_lf(*text)), "UTF-8", charset);
  if (!encoded) return false;
  if (*encoded == bytes) return true;
  const std::string dir = files::dirname(target);
  files::Fd dirfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return false;
  files::replace_file(dirfd.get(), target.substr(target.rfind('/') + 1), *encoded, &st, false,
                      target);
  return true;
}

}  // namespace

void WhiteList::update_usr_desktops() {
  const auto it = white.find("desktops");
  if (it == white.end() || !it->is_array()) return;
  for (const Json& item : *it) {
    if (!item.is_string()) continue;
    const std::string path = item.get<std::string>();
    // -L: a linked entry is probed as what it names, not as "inode/symlink".
    const std::string charset =
        probed_charset(run_command("file -L -i " + process::shell_quote(path)));
    if (charset == "binary") continue;
    try {
      hide_entry(path, charset);
    } catch (const std::exception&) {
      // Skipped silently, as any entry that cannot be rewritten.
    }
  }
}

}  // namespace velm
