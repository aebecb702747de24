// Small text rules shared by the sorter's files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velm::depsort {

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at every comma (and, with at_newlines, every line feed), each with the white space that
// follows it.
inline std::vector<std::string> split_separators(std::string_view s, bool at_newlines) {
  std::vector<std::string> pieces;
  std::string piece;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ',' || (at_newlines && s[i] == '\n')) {
      pieces.push_back(std::move(piece));
      piece.clear();
      ++i;
      while (i < s.size() && is_space(s[i])) ++i;
    } else {
      piece += s[i++];
    }
  }
  pieces.push_back(std::move(piece));
  return pieces;
}

inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace velm::depsort
