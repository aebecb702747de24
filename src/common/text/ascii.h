// ASCII text rules: letter case and blanks, whatever the process locale says.
#pragma once

#include <string>
#include <string_view>

namespace velm::text {

// The blanks of INI files, command output and configuration values: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kAsciiBlanks = " \t\n\v\f\r";

// A..Z become a..z; every other byte stays.
std::string lower(std::string_view text);
// a..z become A..Z; every other byte stays.
std::string upper(std::string_view text);
// Without ASCII blanks at both ends.
std::string_view trim(std::string_view text);

}  // namespace velm::text
