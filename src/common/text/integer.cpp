/*
 * Parses a signed decimal in one pass, testing each step for overflow before it is taken.
 */
#include "common/text/integer.h"

#include <limits>

#include "common/text/ascii.h"

namespace velm::text {

std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::string_view rest = trim(text);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  // Gathered as a negative number, whose range reaches one further than the positive one.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool after_digit = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '_') {
      // Only between two digits.
      if (!after_digit || i + 1 == rest.size()) return std::nullopt;
      after_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests the next step without overflowing: at -922337203685477580 the digit 8 passes and gives
    // exactly kMin, while 9 makes the bound -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
    after_digit = true;
  }
  if (negative) return value;
  // kMin has no positive counterpart, so 9223372036854775808 is accepted only with a minus sign.
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace velm::text
