// The removal form: -P NAME... takes recorded applications out of their environments and off
// the host.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "common/process/shell_quote.h"
#include "common/records/install_record.h"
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
                std::string& list = records::find(name).is_null() ? skipped : removed;
                list += (list.empty() ? "" : " ") + name;
              }
              std::vector<std::string> rerun{"velm", "-P"};
              rerun.insert(rerun.end(), names.begin(), names.end());
              const int status = run_stoppable(
                  [&] { Remove job(names); },
                  process::join_quoted(names) + " 可能只卸载了一部分, 未卸载完的保留其安装记录",
                  process::join_quoted(rerun));
              if (status != 0) return status;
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
