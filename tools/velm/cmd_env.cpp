// Environment forms: importing a packed e7u1 root.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "envbuild/envimport/env_import.h"

namespace velm::cli {

void add_env_commands(Registry& registry) {
  // Every word goes on to the import, which judges them: one word is its argument error.
  auto args = std::make_shared<std::vector<std::string>>();
  auto* import_form = registry.app.add_subcommand(
      "import", "Import a packed root ARCHIVE (NAME.tar.gz) as the environment ENV (e7u1)");
  import_form->add_option("args", *args, "ENV ARCHIVE");
  import_form->callback([&registry, args] {
    registry.action = [args] {
      EnvImport import_job(*args);
      return 0;
    };
  });
}

}  // namespace velm::cli
