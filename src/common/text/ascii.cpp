/*
 * Folds letter case and trims blanks byte by byte, so bytes from 0x80 up, and with them multi-byte
 * UTF-8 characters, pass unchanged.
 */
#include "common/text/ascii.h"

namespace velm::text {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  const std::size_t b = text.find_first_not_of(kAsciiBlanks);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(kAsciiBlanks) - b + 1);
}

}  // namespace velm::text
