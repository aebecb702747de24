// Host maintenance forms: restoring files of an environment's upper layer, purging base packages.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <variant>

#include "commands.h"
#include "common/utils/host_message.h"

namespace velm::cli {

// Registers restore and clear. Parsing only fills an Args and stores a closure in registry.action;
// the HostMessage call happens when that action runs. CLI11 writes into the Args after this
// function has returned, so the callbacks share its ownership.
void add_host_commands(Registry& registry) {
  struct Args {
    std::string env;
    std::vector<std::string> items;
  };
  auto restore = std::make_shared<Args>();
  auto* r = registry.app.add_subcommand(
      "restore", "Give files of ENV back their base content (removes them from its upper layer)");
  r->add_option("env", restore->env, "Environment name")->required();
  r->add_option("paths", restore->items, "Absolute paths inside the environment")->required();
  r->callback([&registry, restore] {
    registry.action = [restore] {
      for (const auto& entry : HostMessage::restore_apply(restore->env, restore->items)) {
        // Ends each entry with exactly one newline if it lacks its own, and prints nothing for an
        // empty one.
        if (!entry.empty()) std::cout << entry << (entry.back() == '\n' ? "" : "\n");
      }
      return 0;
    };
  });

  auto clear = std::make_shared<Args>();
  auto* c = registry.app.add_subcommand(
      "clear", "Purge packages from ENV's base root (without PACKAGE: the configured clear list)");
  c->add_option("env", clear->env, "Environment name")->required();
  c->add_option("packages", clear->items, "Debian package names");
  c->callback([&registry, clear] {
    registry.action = [clear] {
      // No package words become nullopt rather than an empty list, which is how the configured
      // clear list is chosen.
      auto result = HostMessage::remove_base_package(
          clear->env, clear->items.empty() ? std::nullopt : std::optional(clear->items));
      // A plain string is a refusal; it goes to stdout and still exits with 0.
      if (const auto* refusal = std::get_if<std::string>(&result)) {
        std::cout << *refusal << "\n";
        return 0;
      }
      for (const auto& output : std::get<std::vector<std::string>>(result)) {
        if (!output.empty()) std::cout << output << "\n";
      }
      return 0;
    };
  });
}

}  // namespace velm::cli
