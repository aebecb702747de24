/*
 * Finds which of a list of names exist under one base directory. base_dirs and base_link_dirs each
 * hand a list to existing, which keeps the paths lookup finds, in list order, looking at the file
 * system anew on each call.
 */
#include "common/dirs/base_dirs.h"

#include <sys/stat.h>

namespace velm {
namespace {

std::string last_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A base whose last component is exactly "velm-shadow" is replaced by the root: "/x/velm-shadow"
// becomes "/".
BaseDirs::BaseDirs(const std::string& base_path_)
    : base_path(last_component(base_path_) == "velm-shadow" ? "/" : base_path_) {}

std::optional<std::string> BaseDirs::lookup(const std::string& name) const {
  std::string path = base_path;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  // Any type counts, a link to a directory included; a dangling link or an unreadable root
  // does not.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

std::vector<std::string> BaseDirs::existing(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (auto path = lookup(name)) out.push_back(std::move(*path));
  }
  return out;
}

std::vector<std::string> BaseDirs::base_dirs() const { return existing(_dirs); }

std::vector<std::string> BaseDirs::base_link_dirs() const { return existing(_lin_dirs); }

}  // namespace velm
