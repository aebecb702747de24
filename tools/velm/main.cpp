// velm: one job or one program per process; the exit status is the job's result.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "common/errors/errors.h"
#include "common/utils/module.h"

int main(int argc, char** argv) {
  CLI::App app{"velm: run applications of older editions in their own environments"};
  app.require_subcommand(0, 1);
  velm::cli::Registry registry{app, {}};
  velm::cli::add_host_commands(registry);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // A malformed command line is an argument error like any other.
    app.exit(e);
    return velm::VelmErrors::ARGS_ERROR.code;
  }
  if (!registry.action) {
    std::cout << app.help();
    return 0;
  }
  try {
    velm::load_utils_module();
    return registry.action();
  } catch (const velm::ProcessExit& e) {
    return e.status;
  } catch (const velm::VelmError& e) {
    // The job logged its message already.
    return e.code();
  } catch (const std::exception& e) {
    std::cerr << "velm: " << e.what() << "\n";
    return 1;
  }
}
