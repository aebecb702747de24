// The removal form: -P NAME... takes recorded applications out of their environments and off
// the host.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "common/utils/config_manager.h"
#include "common/utils/path_manager.h"
#include "remove/remove/remove.h"

namespace velm::cli {

void add_remove_commands(Registry& registry) {
  registry.app
      .add_option_function<std::vector<std::string>>(
          "-P,--purge",
          [&registry](const std::vector<std::string>& names) {
            registry.action = [names] {
              // A name without a record is skipped with a line of the job's: the last line
              // names only what was removed.
              std::string removed, skipped;
              for (const auto& name : names) {
                std::string& list =
                    ConfigManager::get_config_json(PathManager::INSTALL_JSON, name).is_null()
                        ? skipped
                        : removed;
                list += (list.empty() ? "" : " ") + name;
              }
              Remove job(names);
              if (!removed.empty()) {
                std::cout << "velm: removed " << removed << std::endl;
              } else {
                std::cout << "velm: nothing removed (not installed: " << skipped << ")"
                          << std::endl;
              }
              return 0;
            };
          },
          "Remove the installed applications NAME... (their install.json keys)")
      ->expected(1, -1);
}

}  // namespace velm::cli
