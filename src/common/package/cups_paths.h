// Path texts of the CUPS export: where a walked path lies below a directory.
#pragma once

#include <string>

namespace velm::cups_paths {

// `path` made absolute and lexically normal, without a trailing "/" (no file is consulted).
std::string normal_path(const std::string& path);

// `path` relative to `base`, both made absolute and lexically normal first (no file is
// consulted); throws std::invalid_argument when `path` does not lie below `base`.
std::string relative_inside(const std::string& path, const std::string& base);

}  // namespace velm::cups_paths
