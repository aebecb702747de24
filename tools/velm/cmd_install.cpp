// The install form: velm -e ENV -i DEB... [--subsystem S] [--chroot].
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "common/deb/control.h"
#include "common/process/shell_quote.h"
#include "install/install/install.h"

namespace velm::cli {
namespace {

// "NAME VERSION" of each file, as its control paragraph gives them, for the job's last line.
std::string names_and_versions(const std::vector<std::string>& debs) {
  std::string out;
  for (const auto& file : debs) {
    std::string shown = file;
    try {
      const deb::Control control = deb::Control::read(file);
      shown = control.field("Package").value_or(file) + " " + control.field("Version").value_or("");
    } catch (const std::exception&) {
      // Installed from a file that changed since: its path says which.
    }
    out += (out.empty() ? "" : ", ") + shown;
  }
  return out;
}

}  // namespace

void add_install_commands(Registry& registry) {
  struct Args {
    std::string env;
    std::vector<std::string> debs;
    std::string subsystem;
  };
  auto args = std::make_shared<Args>();
  CLI::App& app = registry.app;
  auto* env = app.add_option("-e,--env", args->env, "Environment to install into");
  auto* install = app.add_option_function<std::vector<std::string>>(
      "-i,--install",
      [&registry, args](const std::vector<std::string>& debs) {
        args->debs = debs;
        registry.action = [&registry, args] {
          std::optional<std::string> subsystem;
          if (!args->subsystem.empty()) subsystem = args->subsystem;
          std::vector<std::string> rerun{"velm", "-e", args->env, "-i"};
          rerun.insert(rerun.end(), args->debs.begin(), args->debs.end());
          if (subsystem) rerun.insert(rerun.end(), {"--subsystem", *subsystem});
          if (registry.chroot) rerun.push_back("--chroot");
          std::string env_done;
          const int status = run_stoppable(
              [&] {
                Install job(args->env, args->debs, registry.chroot, subsystem);
                // The environment is the job's: the assistant always goes into shadow.
                env_done = job.base_env;
              },
              "环境 " + args->env + " 中的 " + process::join_quoted(args->debs) +
                  " 可能只安装了一部分",
              process::join_quoted(rerun));
          if (status == 0) {
            std::cout << "velm: installed " << names_and_versions(args->debs) << " into "
                      << env_done << std::endl;
          }
          return status;
        };
      },
      "Install the .deb files into ENV");
  install->expected(1, -1)->needs(env);
  app.add_option("--subsystem", args->subsystem, "Install for a subsystem (dkms)")->needs(install);
  // --chroot is the build's flag too: cmd_env.cpp adds it once, into registry.chroot.
}

}  // namespace velm::cli
