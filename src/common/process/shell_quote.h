// Quoting of outside values for shell text: the one way a value enters a command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velm::process {

// POSIX single-quoting; words made only of [A-Za-z0-9_@%+=:,./-] stay bare, "" becomes ''.
std::string shell_quote(std::string_view word);
// Each word quoted, joined by single spaces.
std::string join_quoted(const std::vector<std::string>& words);

}  // namespace velm::process
