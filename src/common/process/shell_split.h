// Shell-style splitting of a command text into words, without any expansion.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velm::process {

// POSIX quoting rules: blanks (space, tab, CR, LF) separate words; '...' is literal; inside
// "..." a backslash escapes only " and \; outside quotes it escapes any next character.
// Nothing is expanded, and # | ; & < > are ordinary characters. A quote left open or a
// trailing backslash throws std::invalid_argument.
std::vector<std::string> shell_split(std::string_view text);

}  // namespace velm::process
