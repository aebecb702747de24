/*
 * Builds bubblewrap option strings from the directories, shared paths and variables that the base
 * class supplies. The build_ methods quote each value for the shell and return one blank-separated
 * string. exec joins the ready-made parts into a line and keeps the base-directory part per root,
 * so it is built once for each.
 */
#include "common/container/bwrap.h"

#include "common/process/shell_quote.h"

namespace velm {
namespace {

// "/a/b/usr" gives "usr"; a path without a slash comes back whole.
std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Puts the blank before an option, not after it, so a list has none at either end and an empty
// list stays an empty string.
void append_option(std::string& out, const std::string& option) {
  if (!out.empty()) out += ' ';
  out += option;
}

}  // namespace

Bwrap::Bwrap(std::string base_, Logger& log_) : Container(BackendTag{}, std::move(base_), log_) {}

void Bwrap::create_container(const std::string& base_env, const std::string& package) {
  Container::create_container(base_env, package);
}

std::string Bwrap::build_base_dirs(const std::string& package_path) const {
  std::string out;
  for (const auto& dir : get_base_dirs(package_path)) {
    // For a base directory "/a/b/usr" the bind goes from that path to "/usr", so each layer
    // directory appears at the top of the container's root.
    append_option(out, "--bind " + process::shell_quote(dir) + " " +
                           process::shell_quote("/" + last_component(dir)));
  }
  return out;
}

std::string Bwrap::build_share_dirs() const {
  std::string out;
  for (const auto& path : get_share_dirs()) {
    const std::string quoted = process::shell_quote(path);
    append_option(out, "--bind " + quoted + " " + quoted);
  }
  return out;
}

std::string Bwrap::build_environment() const {
  std::string out;
  // The variables depend on the release that belongs to `base`, not on a package path.
  for (const auto& [name, value] : get_environment(get_container_release(base))) {
    append_option(out,
                  "--setenv " + process::shell_quote(name) + " " + process::shell_quote(value));
  }
  return out;
}

std::string Bwrap::exec(const std::string& package_path, const std::string& bwrap_cmd,
                        const ExecOptions& /*options*/) {
  // Kept per root: a line for one root never carries another root's directories.
  auto it = base_dirs_.find(package_path);
  // The first line built for a root fixes its binds for the life of this object; a later change to
  // its base directories does not show.
  if (it == base_dirs_.end()) {
    it = base_dirs_.emplace(package_path, build_base_dirs(package_path)).first;
  }
  // The parts go in as they are, unquoted here. A part that is empty still leaves its blank.
  return cmd + " " + user + " " + it->second + " --dev-bind /dev /dev " + share_path + " " + env +
         " " + bwrap_cmd;
}

}  // namespace velm
