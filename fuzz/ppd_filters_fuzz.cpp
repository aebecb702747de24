// The PPD filter rewrite, both modes. The input is the text to replace, a line feed, its
// replacement, a line feed, then the PPD text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/whitelist/ppd_filters.h"

namespace {

std::string_view take_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

// Where a word of a filter value ends: ASCII white space, the separators 0x1c-0x1f, a quote.
bool ends_word(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == '"';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view to_replace = take_line(rest);
  const std::string_view replace_to = take_line(rest);
  std::size_t count = 0;
  const std::string once = velm::ppd::filters_to_basename(rest, count);
  // Base names are no absolute programs: a second pass changes nothing. A program that ends in
  // "/" has an empty base name, and the next word moves up into its place: left out here.
  bool slash_ends_word = false;
  for (std::size_t i = 0; i < rest.size() && !slash_ends_word; ++i) {
    slash_ends_word = rest[i] == '/' && (i + 1 == rest.size() || ends_word(rest[i + 1]));
  }
  std::size_t again = 0;
  if (!slash_ends_word && velm::ppd::filters_to_basename(once, again) != once) std::abort();
  (void)velm::ppd::replace_filter_prefix(rest, to_replace, replace_to, count);
  return 0;
}
