// The removal form: -P NAME... takes recorded applications out of their environments and off
// the host.
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "remove/remove/remove.h"

namespace velm::cli {

void add_remove_commands(Registry& registry) {
  registry.app
      .add_option_function<std::vector<std::string>>(
          "-P,--purge",
          [&registry](const std::vector<std::string>& names) {
            registry.action = [names] {
              Remove job(names);
              return 0;
            };
          },
          "Remove the installed applications NAME... (their install.json keys)")
      ->expected(1, -1);
}

}  // namespace velm::cli
