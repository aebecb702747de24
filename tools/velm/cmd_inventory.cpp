// Inventory forms: the registered environments, the installed applications, one application's
// files and size, and the recorded paths holding a keyword. Any user may run them.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "commands.h"
#include "manager/manager/manager.h"

namespace velm::cli {

// Registers list, with its nested envs, files and size, and search. Each callback stores one
// closure in registry.action, and that closure asks a fresh Manager and returns 0, so the exit
// status does not tell whether something was found.
void add_inventory_commands(Registry& registry) {
  auto* list = registry.app.add_subcommand(
      "list", "List the installed applications (or: envs, files PKG, size PKG)");
  // Zero allows a plain "velm list"; one is the limit, so two nested forms cannot compete for the
  // single action.
  list->require_subcommand(0, 1);
  list->callback([&registry, list] {
    // CLI11 runs this callback after that of a nested subcommand too; without the return it would
    // replace the action just stored.
    if (!list->get_subcommands().empty()) return;
    registry.action = [] {
      Manager().get_install_packages();
      return 0;
    };
  });

  auto* envs = list->add_subcommand("envs", "List the registered environments");
  envs->callback([&registry] {
    registry.action = [] {
      Manager().get_build_envs();
      return 0;
    };
  });

  // files and size share this string, which works because at most one of them is accepted per
  // call.
  auto package = std::make_shared<std::string>();
  auto* files = list->add_subcommand("files", "List the recorded paths of PKG");
  files->add_option("package", *package, "Installed package name")->required();
  files->callback([&registry, package] {
    registry.action = [package] {
      Manager().get_packages_list(*package);
      return 0;
    };
  });
  auto* size = list->add_subcommand("size", "Show the installed size and version of PKG");
  size->add_option("package", *package, "Installed package name")->required();
  size->callback([&registry, package] {
    registry.action = [package] {
      Manager().get_package_size(*package);
      return 0;
    };
  });

  auto keyword = std::make_shared<std::string>();
  auto* search = registry.app.add_subcommand(
      "search", "List the recorded paths that hold KEYWORD, as PACKAGE: PATH");
  search->add_option("keyword", *keyword, "Text to look for (case-sensitive)")->required();
  search->callback([&registry, keyword] {
    registry.action = [keyword] {
      Manager().search(*keyword);
      return 0;
    };
  });
}

}  // namespace velm::cli
