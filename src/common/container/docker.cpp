/*
 * Fills in the Container interface with empty overrides; only the base constructor does any work.
 */
#include "common/container/docker.h"

namespace velm {

Docker::Docker(std::string base_, Logger& log_) : Container(BackendTag{}, std::move(base_), log_) {}

void Docker::create_container(const std::string& /*release*/, const std::string& /*package*/) {}

std::string Docker::exec(const std::string& /*package_path*/, const std::string& /*cmd*/,
                         const ExecOptions& /*options*/) {
  // Empty text, where Crun::exec returns a command line.
  return "";
}

}  // namespace velm
