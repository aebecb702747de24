// velm: one job or one program per process; the exit status is the job's result.
#include <malloc.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/process/helper_env.h"
#include "common/utils/config_manager.h"
#include "common/utils/module.h"
#include "velm_version.h"

namespace {

// The jobs the command line asks for: -i, -P, -b and any form. Only one runs per process, so a
// second one is refused rather than dropped.
std::vector<std::string> jobs_asked(const CLI::App& app) {
  std::vector<std::string> jobs;
  for (const char* name : {"-i", "-P", "-b"}) {
    const CLI::Option* option = app.get_option_no_throw(name);
    if (option != nullptr && option->count() > 0) jobs.emplace_back(name);
  }
  for (const CLI::App* form : app.get_subcommands()) jobs.push_back(form->get_name());
  return jobs;
}

// Argument errors of the front end's own, on stderr with the registry's status.
int args_error(const std::string& text) {
  std::cerr << "velm: " << text << "\n";
  return velm::VelmErrors::ARGS_ERROR.code;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"velm: run applications of older editions in their own environments"};
  app.require_subcommand(0, 1);
  // A process is short-lived: giving freed heap back to the kernel only to fault it in again
  // costs more than keeping it.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  velm::cli::Registry registry{app, {}};
  app.set_version_flag("-V,--version", "velm " VELM_PACKAGE_VERSION " (commit " VELM_COMMIT ")",
                       "Show the package version and the commit velm was built from");
  bool verbose = false;
  app.add_flag("--verbose", verbose,
               "Also show on the console what only the log file keeps (the container "
               "configurations)");
  // An application's start waits on velm: `run` builds only its own family's options.
  if (argc > 1 && std::strcmp(argv[1], "run") == 0) {
    velm::cli::add_run_commands(registry);
  } else {
    velm::cli::add_host_commands(registry);
    velm::cli::add_run_commands(registry);
    velm::cli::add_trial_commands(registry);
    velm::cli::add_instance_commands(registry);
    velm::cli::add_remove_commands(registry);
    velm::cli::add_install_commands(registry);
    velm::cli::add_env_commands(registry);
    velm::cli::add_inventory_commands(registry);
    velm::cli::add_upgrade_commands(registry);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // A malformed command line is an argument error like any other.
    app.exit(e);
    return velm::VelmErrors::ARGS_ERROR.code;
  }
  if (const auto jobs = jobs_asked(app); jobs.size() > 1) {
    return args_error("conflicting jobs: " + jobs[0] + " and " + jobs[1] +
                      " (one job per command line)");
  }
  const CLI::Option* env = app.get_option_no_throw("-e");
  const CLI::Option* install = app.get_option_no_throw("-i");
  if (env != nullptr && env->count() > 0 && (install == nullptr || install->count() == 0)) {
    return args_error("-e ENV names where -i installs: give -i DEB...");
  }
  velm::Log::show_details(verbose);
  if (!registry.action) {
    std::cout << app.help();
    return 0;
  }
  // A job started with no command path (a bus-activated caller, a udev rule) still finds dpkg.
  velm::process::ensure_path();
  try {
    velm::load_utils_module();
  } catch (const std::exception& e) {
    // Nothing of the system could load: no job ran.
    std::cerr << "velm: " << e.what() << "\n";
    return 1;
  }
  // Every failure reaches the user once and ends with a registry code.
  const auto fail = [](const velm::ErrorEntry& entry, const std::exception& e) {
    std::cerr << "velm: " << entry.message << ": " << e.what() << "\n";
    return entry.code;
  };
  try {
    return registry.action();
  } catch (const velm::ProcessExit& e) {
    return e.status;
  } catch (const velm::VelmError& e) {
    if (!e.reported()) std::cerr << "velm: " << e.what() << "\n";
    if (e.code() == velm::VelmErrors::RELEASE_NOT_EXIST.code) {
      std::cerr << "velm: list the environments with `velm list envs`, build one with "
                   "`velm -b NAME`\n";
    }
    return e.code();
  } catch (const velm::ConfigFileError& e) {
    return fail(velm::VelmErrors::CONFIG_FILE_ERROR, e);
  } catch (const velm::JsonTypeError& e) {
    return fail(velm::VelmErrors::CONFIG_FILE_ERROR, e);
  } catch (const std::exception& e) {
    return fail(velm::VelmErrors::UNEXPECTED_ERROR, e);
  }
}
