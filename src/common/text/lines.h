// Lines and white space of terminal and command output, by the Unicode rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velm::text {

// Lines at LF, CR, CR LF, VT, FF, 0x1C-0x1E, NEL, U+2028, U+2029; a text that ends in a
// boundary gives no empty line after it. With `keep_ends` each line keeps its boundary.
std::vector<std::string> split_lines(std::string_view text, bool keep_ends);
// Lines of command output at "\n", "\r\n" and "\r" only, without their ends; a text that ends
// in one gives no empty line after it, and "" gives none at all.
std::vector<std::string> split_newlines(std::string_view text);
// Without Unicode white space at both ends, or (rstrip) at the end only.
std::string strip(std::string_view text);
std::string rstrip(std::string_view text);
// Line ends of every form (CR LF, lone CR, LF) as LF; every other byte as it is.
std::string to_lf(std::string_view bytes);

// The words of a line of command output: the pieces between runs of ASCII white space (space,
// tab, CR, VT, FF, LF); none for a blank text.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace velm::text
