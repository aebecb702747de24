/*
 * Builds argument vectors for `velm`: install and remove go through under_script, whose text a
 * shell reads again, so they quote each value, while build and stop hand their values over as
 * separate arguments.
 */
#include "common/utils/velm_command.h"

#include "common/process/shell_quote.h"

namespace velm::velm_command {
std::vector<std::string> under_script(const std::string& text) {
  return {"script", "-a", "-e", "-q", "-c", text, INSTALL_TYPESCRIPT};
}

using process::shell_quote;

std::vector<std::string> install(const std::string& release, const std::string& package,
                                 const std::string& subsystem) {
  std::string text = "velm -e " + shell_quote(release) + " -i " + shell_quote(package);
  if (!subsystem.empty()) text += " --subsystem " + shell_quote(subsystem);
  return under_script(text);
}

std::vector<std::string> remove(const std::string& package, const std::string& display) {
  const std::string d = display.empty() ? ":0" : display;
  return under_script("DISPLAY=" + shell_quote(d) + " velm -P " + shell_quote(package));
}

std::vector<std::string> build(const std::string& environment) {
  return {"velm", "-b", environment};
}

std::vector<std::string> stop(const std::string& token) {
  // Without a "_", find gives npos and substr keeps the whole token; "app_7" gives "app".
  return {"velm", "stop", token.substr(0, token.find('_'))};
}

}  // namespace velm::velm_command
