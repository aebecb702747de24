// What the inventory and instance commands print: one line, flushed at once, so that it keeps
// its place among the lines of the programs they start.
#pragma once

#include <iostream>
#include <string>

namespace velm {

inline void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

}  // namespace velm
