// The front end's command families: each adds its forms and sets the action it selects.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace velm::cli {

// The operation of the form that was parsed; returns the exit status.
using Action = std::function<int()>;

struct Registry {
  CLI::App& app;
  Action action;
  // --chroot: jobs run their tools with chroot instead of a container (the build, the install).
  bool chroot = false;
};

// Runs a job that SIGINT, SIGTERM or SIGHUP may stop (process::StopOnSignals): a stopped job
// ends its children, and its line on stderr says what `left` (what the job may have left half
// done) and that the same command, `rerun`, repairs it. The status is the job's own failure, or
// UNEXPECTED_ERROR for a stopped job that did not fail.
int run_stoppable(const std::function<void()>& job, const std::string& left,
                  const std::string& rerun);

// One per family file (cmd_<family>.cpp); main calls each in turn.
void add_host_commands(Registry& registry);
void add_run_commands(Registry& registry);
void add_trial_commands(Registry& registry);
void add_instance_commands(Registry& registry);
void add_remove_commands(Registry& registry);
void add_install_commands(Registry& registry);
void add_env_commands(Registry& registry);
void add_inventory_commands(Registry& registry);
void add_upgrade_commands(Registry& registry);

// For a form that takes its words unparsed: `usage` ends its usage line, and `words` (name,
// text) are its Positionals section.
void describe_words(CLI::App& form, std::string usage,
                    std::vector<std::pair<std::string, std::string>> words);

}  // namespace velm::cli
