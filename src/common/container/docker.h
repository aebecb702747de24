// Docker: the placeholder back-end of the configured type "docker"; it does nothing.
#pragma once

#include "common/container/container.h"

namespace velm {

class Docker : public Container {
 public:
  Docker(std::string base, Logger& log);

  void create_container(const std::string& release, const std::string& package) override;
  std::string exec(const std::string& package_path, const std::string& cmd,
                   const ExecOptions& options = {}) override;
  std::string_view backend_name() const override { return "docker"; }
};

}  // namespace velm
