// The Debian package-name check that every name passes before it reaches a command or a path.
#pragma once

#include <string_view>

namespace velm::process {

// Debian package name: [a-z0-9][a-z0-9+.-]+ (two characters at least).
bool is_debian_package_name(std::string_view name);

// A package as dpkg names it on its command line: a package name, or one qualified by an
// architecture, "name:arch" (arch: [a-z0-9][a-z0-9-]*, as in "libc6:amd64").
bool is_debian_package_reference(std::string_view reference);

}  // namespace velm::process
