// Joining a directory and a name into one path, by one rule everywhere.
#pragma once

#include <string>
#include <string_view>

namespace velm::text {

// `name` below `dir`: a name that begins with "/" stands alone; an empty directory gives the
// name; otherwise one "/" goes between them unless the directory ends in one.
std::string join(std::string_view dir, std::string_view name);

}  // namespace velm::text
