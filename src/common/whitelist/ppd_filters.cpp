#include "common/whitelist/ppd_filters.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/fs/path_text.h"
#include "common/text/lines.h"
#include "common/whitelist/whitelist.h"

namespace velm {
namespace ppd {
namespace {

// The filter lines and the word of their value that names the program: *cupsFilter2 gives a
// destination type after the source type. Every one of them names a program that the host's
// CUPS must find.
struct FilterKeyword {
  std::string_view keyword;
  std::size_t program_word;
};
constexpr FilterKeyword kKeywords[] = {
    {"*cupsFilter:", 2}, {"*cupsFilter2:", 3}, {"*cupsPreFilter:", 2}};
constexpr std::string_view kKeywordStart = "*cups";

// The filter keyword that `text` begins with.
const FilterKeyword* keyword_at(std::string_view text) {
  for (const FilterKeyword& k : kKeywords) {
    if (text.starts_with(k.keyword)) return &k;
  }
  return nullptr;
}

// The blanks of the filter patterns (\s of a regular expression) on bytes: ASCII white space.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// What str.split() splits at, besides those: the ASCII separators 0x1c to 0x1f.
bool word_break(char c) { return blank(c) || (c >= 0x1c && c <= 0x1f); }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> words(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && word_break(value[i])) ++i;
    const std::size_t start = i;
    while (i < value.size() && !word_break(value[i])) ++i;
    if (i > start) out.push_back(value.substr(start, i - start));
  }
  return out;
}

// The value of one filter line in base-name mode: the program's base name for an absolute
// program; the value itself otherwise.
std::string basename_value(std::string_view value, std::size_t program_word) {
  const auto w = words(value);
  if (w.size() <= program_word || !w[program_word].starts_with('/')) return std::string(value);
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (i > 0) out += ' ';
    out += i == program_word ? w[i].substr(w[i].rfind('/') + 1) : w[i];
  }
  return out;
}

// Where `to_replace` starts in `line` when the line is a filter line whose program field begins
// with it: the keyword at the line's start, blanks, a quote, the type (as short as it can be),
// blanks, the cost, blanks, `to_replace`, and a quote that ends the line.
std::optional<std::size_t> program_field(std::string_view line, std::string_view to_replace) {
  const FilterKeyword* keyword = keyword_at(line);
  if (!keyword) return std::nullopt;
  std::size_t i = keyword->keyword.size();
  const std::size_t blanks = i;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == blanks || i >= line.size() || line[i] != '"') return std::nullopt;
  const std::size_t type_start = i + 1;
  // The type is as short as it can be: each end in turn, up to the next quote.
  const std::size_t quote = line.find('"', type_start);
  const std::size_t limit = quote == std::string_view::npos ? line.size() : quote;
  for (std::size_t k = type_start + 1; k <= limit; ++k) {
    std::size_t j = k;
    while (j < line.size() && blank(line[j])) ++j;
    if (j == k) continue;
    const std::size_t cost = j;
    while (j < line.size() && digit(line[j])) ++j;
    if (j == cost) continue;
    const std::size_t b2 = j;
    while (j < line.size() && blank(line[j])) ++j;
    // The last blanks may give some back to a `to_replace` that begins with blanks.
    for (std::size_t m = j; m > b2; --m) {
      const std::string_view rest = line.substr(m);
      if (!rest.starts_with(to_replace)) continue;
      const std::string_view tail = rest.substr(to_replace.size());
      if (!tail.empty() && tail.back() == '"') return m;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string filters_to_basename(std::string_view text, std::size_t& count) {
  count = 0;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t at = text.find(kKeywordStart); at != std::string_view::npos;
       at = text.find(kKeywordStart, at + 1)) {
    if (at < pos) continue;
    const FilterKeyword* keyword = keyword_at(text.substr(at));
    if (!keyword) continue;
    std::size_t i = at + keyword->keyword.size();
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    const std::size_t value_start = i + 1;
    const std::size_t close = text.find('"', value_start);
    if (close == std::string_view::npos || close == value_start) continue;
    out.append(text.substr(pos, value_start - pos));
    out += basename_value(text.substr(value_start, close - value_start), keyword->program_word);
    out += '"';
    pos = close + 1;
    ++count;
  }
  out.append(text.substr(pos));
  return out;
}

std::string replace_filter_prefix(std::string_view text, std::string_view to_replace,
                                  std::string_view replace_to, std::size_t& count) {
  count = 0;
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    if (const auto at = program_field(line, to_replace)) {
      out.append(line.substr(0, *at));
      out.append(replace_to);  // as it is: never a substitution template
      out.append(line.substr(*at + to_replace.size()));
      ++count;
    } else {
      out.append(line);
    }
    if (last) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace ppd

namespace {

struct FileAt {
  files::Fd dir;
  std::string name;
};

FileAt locate(const std::string& path) {
  const std::string dir = files::dirname(path);
  files::Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) files::throw_errno("cannot open the directory of " + path);
  return {std::move(fd), path.substr(path.rfind('/') + 1)};
}

// `from` copied to `to` with its content, permission bits and times.
void copy_with_times(const std::string& from, const std::string& to) {
  files::Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) files::throw_errno("cannot open " + from);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) files::throw_errno("cannot read " + from);
  FileAt target = locate(to);
  files::copy_into(src.get(), st.st_mode, target.dir.get(), target.name);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(target.dir.get(), target.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    files::throw_errno("cannot keep the times of " + to);
  }
}

std::string text_of(const Json& value, const char* what) {
  if (!value.is_string()) throw JsonTypeError(fmt::format("{} is not a text", what));
  return value.get<std::string>();
}

}  // namespace

bool modify_ppd_filters_to_basename(const std::string& ppd_file_path, bool backup,
                                    const Json& toReplace, const Json& replaceTo) {
  const std::string backup_path = ppd_file_path + ".bak";
  bool backed_up = false;
  try {
    if (backup) {
      copy_with_times(ppd_file_path, backup_path);
      backed_up = true;
    }
    const auto bytes = files::read_file(ppd_file_path);
    if (!bytes) files::throw_errno(ENOENT, "cannot read " + ppd_file_path);
    const std::string text = text::to_lf(*bytes);
    std::size_t count = 0;
    std::string rewritten;
    if (!toReplace.is_null() && !replaceTo.is_null()) {
      const std::string from = text_of(toReplace, "toReplace");
      const std::string to = text_of(replaceTo, "replaceTo");
      rewritten = ppd::replace_filter_prefix(text, from, to, count);
      if (count > 0) {
        print_line(fmt::format("成功将 '{}' 替换为 '{}'，共替换 {} 处", from, to, count));
      }
    } else {
      rewritten = ppd::filters_to_basename(text, count);
    }
    if (count == 0) {
      print_line("未找到需要修改的过滤器路径");
      return false;
    }
    // Written where the path leads, so a linked PPD keeps its link.
    const std::string real = std::filesystem::canonical(ppd_file_path).string();
    FileAt file = locate(real);
    struct stat st {};
    if (::fstatat(file.dir.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      throw std::runtime_error(ppd_file_path + " is not a regular file");
    }
    files::replace_file(file.dir.get(), file.name, rewritten, &st, false, real);
    return true;
  } catch (const std::exception& e) {
    print_line(std::string("修改PPD文件时出错: ") + e.what());
    std::error_code ec;
    if (backup && backed_up && std::filesystem::exists(backup_path, ec)) {
      try {
        // A rewrite that failed before its rename left the file whole; copying it again could
        // only fail the same way on a full disk.
        if (files::read_file(ppd_file_path) != files::read_file(backup_path)) {
          copy_with_times(backup_path, ppd_file_path);
        }
        print_line("已恢复备份文件");
      } catch (const std::exception&) {
        // The backup stays beside the file.
      }
    }
    return false;
  }
}

}  // namespace velm
