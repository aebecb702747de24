// register_environment: records a base environment's root in the registry, release.json.
#pragma once

#include <string>

namespace velm {

class Logger;

// Sets `env` to `root` in release.json. The registry's directory is made when missing: the
// package ships nothing under /opt, so the first build or import makes it. A failure is a
// ConfigFileError, also sent to `log` (stderr when absent).
void register_environment(const std::string& env, const std::string& root, Logger* log = nullptr);

}  // namespace velm
