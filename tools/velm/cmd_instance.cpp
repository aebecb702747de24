// Running instances and file copies: velm ps, velm stop PACKAGE, velm cp SRC DEST.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "commands.h"
#include "common/errors/errors.h"
#include "run/envctl/env_ctl.h"

namespace velm::cli {

// Registers ps, stop and cp, each of which leaves a closure in registry.action that works through
// a fresh EnvCtl. The closures return the exit status: 0, or a VelmErrors code when stop or the
// copy reports false. Option values live in shared pointers because CLI11 fills them after this
// function has returned.
void add_instance_commands(Registry& registry) {
  registry.app.add_subcommand("ps", "List the running application containers")
      ->callback([&registry] {
        registry.action = [] {
          EnvCtl().ps();
          return 0;
        };
      });

  auto package = std::make_shared<std::string>();
  auto* stop = registry.app.add_subcommand(
      "stop", "Stop every running instance of PACKAGE with its processes");
  stop->add_option("package", *package, "Application (package) name")->required();
  stop->callback([&registry, package] {
    registry.action = [package] {
      // A false result becomes the exit status, so a script can tell that the stop failed.
      return EnvCtl().stop(*package) ? 0 : VelmErrors::INSTANCE_STOP_FAIL.code;
    };
  });

  auto paths = std::make_shared<std::pair<std::string, std::string>>();
  auto* cp = registry.app.add_subcommand(
      "cp", "Copy a file or tree between the host and an environment (ENV:PATH on one side)");
  cp->add_option("src", paths->first, "Source path")->required();
  cp->add_option("dest", paths->second, "Destination path")->required();
  cp->callback([&registry, paths] {
    registry.action = [paths] {
      try {
        return EnvCtl().copy_file_bidirectional(paths->first, paths->second)
                   ? 0
                   : VelmErrors::FILE_COPY_FAIL.code;
      } catch (const std::exception& e) {
        // Only the target's parent directories fail this way; nothing else reports it.
        std::cerr << "velm cp: " << e.what() << "\n";
        // The same status as for a copy that returns false; only the message on stderr differs.
        return VelmErrors::FILE_COPY_FAIL.code;
      }
    };
  });
}

}  // namespace velm::cli
