// What the inventory and instance commands print: one line, flushed at once, so that it keeps
// its place among the lines of the programs they start; failures on standard error.
#pragma once

#include <iostream>
#include <string>

namespace velm {

inline void say(const std::string& line) { std::cout << line << '\n' << std::flush; }
// Failures go to standard error, so a script's output holds only what was done.
inline void complain(const std::string& line) { std::cerr << line << '\n' << std::flush; }

}  // namespace velm
