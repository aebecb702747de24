// The variables that would break velm's own helpers (its agent and scripts, in an environment
// or on the host): a caller's Python or loader settings are meant for the caller's programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velm::process {

// PYTHON* (PYTHONHOME, PYTHONPATH, ...), LD_PRELOAD, LD_LIBRARY_PATH and LD_AUDIT.
bool breaks_helpers(std::string_view name);
// `entries` ("NAME=value") without those.
std::vector<std::string> without_helper_breakers(std::vector<std::string> entries);
// This process's environment without them.
std::vector<std::string> helper_environment();
// The system's command path, where the process has none: a bus-activated service starts with
// an empty environment, and dpkg refuses to run without PATH.
void ensure_path();

}  // namespace velm::process
