// velm run: a program of an environment, or of an installed package, run inside its container
// with the caller's standard streams, as the caller; the exit status is the program's.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <memory>

#include "commands.h"
#include "common/log/log.h"
#include "run/apprun/app_run.h"

namespace velm::cli {
namespace {

// Root starts the container itself; any other caller asks the run agent, which starts it as them.
int run(bool redirect_io, const std::vector<std::string>& words) {
  if (::geteuid() != 0) return apprun::run_through_agent(redirect_io, words);
  Log log(apprun::RUN_LOG, LogLevel::WARNING);
  return apprun::run_as_root(log, redirect_io, words);
}

}  // namespace

void add_run_commands(Registry& registry) {
  struct Args {
    bool redirect_io = false;
  };
  auto args = std::make_shared<Args>();
  auto* r = registry.app.add_subcommand(
      "run",
      "Run PROGRAM [ARGS...] inside the container of ENV, an environment or an installed package");
  r->add_flag("--redirect_io", args->redirect_io,
              "Pass the standard streams and descriptors 3 to 6 through (CUPS wrappers)");
  // Everything after PROGRAM is the program's, options included.
  r->prefix_command();
  describe_words(*r, "ENV-OR-PACKAGE PROGRAM [ARGS...]",
                 {{"ENV-OR-PACKAGE", "An environment, or an installed package (its environment)"},
                  {"PROGRAM", "The program to run, a path inside the environment"},
                  {"ARGS...", "The program's arguments, options included"}});
  r->callback([&registry, args, r] {
    std::vector<std::string> words = r->remaining();
    if (!words.empty() && words.front() == "--") words.erase(words.begin());
    if (words.size() < 2 || words.front().starts_with("-")) {
      throw CLI::ValidationError("run", "needs ENV-OR-PACKAGE and PROGRAM");
    }
    registry.action = [args, words] { return run(args->redirect_io, words); };
  });
}

}  // namespace velm::cli
