/*
 * Splits and trims text at two levels. split_lines, strip and rstrip decode UTF-8 one character at
 * a time, so they see multi-byte blanks and boundaries. split_newlines, to_lf and split_words
 * compare ASCII bytes only, which never occur inside a multi-byte UTF-8 character. split_words
 * returns views into the caller's text, while the other splitters return copies.
 */
#include "common/text/lines.h"

#include <algorithm>

#include "common/text/utf8.h"

namespace velm::text {
namespace {

// The character at s[i] and its length; a byte that starts no well-formed sequence is one
// character of its own that is neither a blank nor a boundary.
long char_at(std::string_view s, std::size_t i, std::size_t& len) {
  std::size_t next = i;
  const long cp = utf8::decode_one(s, next);
  len = next - i;
  return cp;
}

// Start of the character that ends at s[end - 1].
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes, as a UTF-8 character has no more than four
  // bytes.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  std::size_t len;
  char_at(s, i, len);
  // The decoded character must end exactly at `end`; otherwise the last byte stands alone. For C3
  // A9 80 the walk reaches 0, but the character there is two bytes long, so the answer is 2.
  return i + len == end ? i : end - 1;
}

bool is_space(long c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Every boundary is also a space for is_space, so strip removes line ends too; the tab, the blank
// and 0x1F are spaces only.
bool is_boundary(long c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::size_t trailing_space_start(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = previous_start(text, end);
    std::size_t len;
    if (!is_space(char_at(text, start, len))) break;
    end = start;
  }
  return end;
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text, bool keep_ends) {
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    std::size_t len;
    const long c = char_at(text, i, len);
    if (!is_boundary(c)) {
      i += len;
      continue;
    }
    std::size_t end = i + len;
    // CR LF is taken as one end; otherwise "a\r\nb" would gain an empty line in the middle.
    if (c == '\r' && end < text.size() && text[end] == '\n') ++end;
    lines.emplace_back(text.substr(start, (keep_ends ? end : i) - start));
    start = i = end;
  }
  // Keeps a last line that has no boundary; after a final boundary `start` equals the size and
  // nothing is added.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> split_newlines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

std::string rstrip(std::string_view text) {
  return std::string(text.substr(0, trailing_space_start(text)));
}

std::string strip(std::string_view text) {
  // Trimming the end first leaves a wholly blank text empty, so the loop below has nothing to
  // decode.
  text = text.substr(0, trailing_space_start(text));
  std::size_t begin = 0, len;
  while (begin < text.size() && is_space(char_at(text, begin, len))) begin += len;
  return std::string(text.substr(begin));
}

std::string to_lf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      out += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

std::vector<std::string_view> split_words(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\v\f\n";
  std::vector<std::string_view> words;
  for (std::size_t at = text.find_first_not_of(kSpace); at != std::string_view::npos;) {
    // When no space follows, find_first_of gives npos, and the minimum turns that into the end of
    // the text.
    const std::size_t end = std::min(text.find_first_of(kSpace, at), text.size());
    words.push_back(text.substr(at, end - at));
    at = text.find_first_not_of(kSpace, end);
  }
  return words;
}

}  // namespace velm::text
