/*
 * Copies the process environment without the variables that would disturb helper programs, and
 * sets PATH when it is missing or empty.
 */
#include "common/process/helper_env.h"

#include <cstdlib>

extern char** environ;

namespace velm::process {

bool breaks_helpers(std::string_view name) {
  return name.starts_with("PYTHON") || name == "LD_PRELOAD" || name == "LD_LIBRARY_PATH" ||
         name == "LD_AUDIT";
}

std::vector<std::string> without_helper_breakers(std::vector<std::string> entries) {
  std::erase_if(entries, [](const std::string& entry) {
    // Compares the name alone: "LD_PRELOAD=/x" is cut to "LD_PRELOAD"; without '=' find gives npos
    // and the whole entry is the name.
    return breaks_helpers(std::string_view(entry).substr(0, entry.find('=')));
  });
  return entries;
}

std::vector<std::string> helper_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return without_helper_breakers(std::move(entries));
}

void ensure_path() {
  const char* path = std::getenv("PATH");
  if (!path || !*path)
    ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
}

}  // namespace velm::process
