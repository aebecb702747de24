// velm trial: would this .deb install into this environment? The exit status is the dry run's
// (255 when it could not be followed).
#include <CLI/CLI.hpp>
#include <memory>

#include "commands.h"
#include "install/trialrun/trial_run.h"

namespace velm::cli {

void add_trial_commands(Registry& registry) {
  struct Args {
    std::string env;
    std::string package;
  };
  auto args = std::make_shared<Args>();
  auto* t = registry.app.add_subcommand(
      "trial", "Let ENV's apt simulate the install of PACKAGE (a .deb file); installs nothing");
  t->add_option("env", args->env, "Environment name")->required();
  t->add_option("package", args->package, "Path of the .deb file")->required();
  t->callback([&registry, args] {
    registry.action = [args] {
      TrialRun trial(args->env, args->package);
      return 0;  // not reached: the trial ends the process with ProcessExit
    };
  });
}

}  // namespace velm::cli
