// Debian version ordering, as dpkg and APT compare versions.
#pragma once

#include <optional>
#include <string_view>

namespace velm::deb {

// Negative, zero or positive as a sorts before, equal to or after b. Throws
// loader::LoadError when libapt-pkg cannot be opened.
int compare_versions(std::string_view a, std::string_view b);

// Whether `version` satisfies the relation "<op> <reference>", op one of "<<", "<=", "=", ">=",
// ">>" (and the obsolete "<" and ">", which mean "<=" and ">="). An unknown op gives nullopt.
std::optional<bool> satisfies(std::string_view version, std::string_view op,
                              std::string_view reference);

}  // namespace velm::deb
