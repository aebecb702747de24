// Whole numbers as small protocol files and settings write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velm::text {

// A decimal integer with ASCII blanks around it, an optional "+" or "-", and digits with single
// "_" between them ("1_000"); nothing else may stand in the text ("42x", "1__0", "_1", "" are
// none). Absent too when the value does not fit in 64 bits.
std::optional<std::int64_t> parse_integer(std::string_view text);

}  // namespace velm::text
