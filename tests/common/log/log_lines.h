// Reading log files back in the log tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace velm::test {

// The final newline adds no empty last element, so the size equals the number of records; an empty
// file gives an empty vector.
inline std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Overlapping hits count too, since the search resumes one character on.
inline size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace velm::test
