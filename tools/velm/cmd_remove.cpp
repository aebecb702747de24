// The removal form: -P NAME... takes recorded applications out of their environments and off
// the host.
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "common/process/shell_quote.h"
#include "remove/remove/remove.h"

namespace velm::cli {

void add_remove_commands(Registry& registry) {
  registry.app
      .add_option_function<std::vector<std::string>>(
          "-P,--purge",
          [&registry](const std::vector<std::string>& names) {
            registry.action = [names] {
              std::vector<std::string> rerun{"velm", "-P"};
              rerun.insert(rerun.end(), names.begin(), names.end());
              return run_stoppable(
                  [&] { Remove job(names); },
                  process::join_quoted(names) + " 可能只卸载了一部分, 未卸载完的保留其安装记录",
                  process::join_quoted(rerun));
            };
          },
          "Remove the installed applications NAME... (their install.json keys)")
      ->expected(1, -1);
}

}  // namespace velm::cli
