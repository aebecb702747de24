// Left-aligned table fields: padded on the right to a width counted in code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velm::text {

// The number of code points in `text` (a byte that begins no well-formed sequence counts as one).
std::size_t code_points(std::string_view text);

// `text` followed by blanks up to `width` code points; a longer text stays whole, never cut.
// Columns on a terminal are another matter: a CJK character takes two of them but counts one
// here, as the printed tables expect.
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace velm::text
