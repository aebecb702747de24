// Cases that run in a new copy of the test program: nothing of the process loaded or cached
// yet, its own standard input. The child does the work and prints; the test judges the output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/process/run.h"

namespace velm::test {

using FreshCase = int (*)(const std::vector<std::string>& args);

// Registers `body` under `name`; VELM_FRESH_CASE does it at static initialisation.
bool register_fresh_case(const char* name, FreshCase body);

// Runs the case `name` with `args` in a new copy of this program, `input` on its standard
// input: its exit status, and its standard output and error together.
process::RunResult run_fresh(const std::string& name, const std::vector<std::string>& args = {},
                             const std::string& input = "");

// For main: runs the case that the command line asks for; absent when it asks for none.
std::optional<int> run_requested_fresh_case(int argc, char** argv);

}  // namespace velm::test

// VELM_FRESH_CASE(name) { ... return status; } with `args` in scope.
#define VELM_FRESH_CASE(name)                                              \
  static int velm_fresh_case_##name(const std::vector<std::string>& args); \
  [[maybe_unused]] static const bool velm_fresh_case_registered_##name =   \
      ::velm::test::register_fresh_case(#name, velm_fresh_case_##name);    \
  static int velm_fresh_case_##name([[maybe_unused]] const std::vector<std::string>& args)
