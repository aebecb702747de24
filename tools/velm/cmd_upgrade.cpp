// The migration form: `velm migrate`, run once after an in-place upgrade of the host.
#include <CLI/CLI.hpp>

#include "commands.h"
#include "upgrade/upgrade/upgrade.h"

namespace velm::cli {

void add_upgrade_commands(Registry& registry) {
  auto* migrate = registry.app.add_subcommand(
      "migrate",
      "Make the old root of an in-place upgrade an environment and carry its "
      "applications and desktop shortcuts over");
  migrate->callback([&registry] {
    registry.action = [] {
      Upgrade migration;
      return 0;
    };
  });
}

}  // namespace velm::cli
