// Environment forms: building a base environment (-b ENV [--chroot]), importing a packed e7u1
// root.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "common/errors/errors.h"
#include "common/process/shell_quote.h"
#include "envbuild/envbuild/env_build.h"
#include "envbuild/envimport/env_import.h"

namespace velm::cli {

void add_env_commands(Registry& registry) {
  // One flag for the build and the install (-e ENV -i DEB...).
  registry.app.add_flag("--chroot", registry.chroot,
                        "Run the job's tools with chroot instead of a container (-b: debootstrap's "
                        "output is not logged)");
  registry.app.add_option_function<std::string>(
      "-b,--build",
      [&registry](const std::string& env) {
        registry.action = [&registry, env] {
          std::vector<std::string> rerun{"velm", "-b", env};
          if (registry.chroot) rerun.push_back("--chroot");
          const int status = run_stoppable(
              [&] {
                try {
                  EnvBuild build_job(env, registry.chroot);
                } catch (const ProcessExit& e) {
                  // shadow's build ends the process with 0 once it is registered.
                  if (e.status != 0) throw;
                }
              },
              "环境 " + env + " 没有注册", process::join_quoted(rerun));
          if (status == 0) std::cout << "velm: built " << env << std::endl;
          return status;
        };
      },
      "Build the base environment ENV (e7, e7u1, shadow)");

  // Every word goes on to the import, which judges them: one word is its argument error.
  auto args = std::make_shared<std::vector<std::string>>();
  auto* import_form = registry.app.add_subcommand(
      "import", "Import a packed root ARCHIVE (NAME.tar.gz) as the environment ENV (e7u1)");
  import_form->add_option("args", *args, "ENV ARCHIVE");
  import_form->callback([&registry, args] {
    registry.action = [args] {
      EnvImport import_job(*args);
      std::cout << "velm: imported " << args->front() << std::endl;
      return 0;
    };
  });
}

}  // namespace velm::cli
