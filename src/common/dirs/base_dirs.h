// BaseDirs: which top-level directories of an environment's base root exist, for its overlays.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velm {

class BaseDirs {
 public:
  // A base root whose last component is "velm-shadow" stands for the host root "/".
  explicit BaseDirs(const std::string& base_path);

  // The base path joined with `name` when that path exists (links followed), else absent.
  std::optional<std::string> lookup(const std::string& name) const;
  // The existing ones of usr, var, etc, opt, root, in that order; read afresh on every call.
  std::vector<std::string> base_dirs() const;
  // The existing ones of bin, lib, sbin, lib64, in that order.
  std::vector<std::string> base_link_dirs() const;

  std::string base_path;
  const std::vector<std::string> _dirs{"usr", "var", "etc", "opt", "root"};
  const std::vector<std::string> _lin_dirs{"bin", "lib", "sbin", "lib64"};  // (sic)

 private:
  std::vector<std::string> existing(const std::vector<std::string>& names) const;
};

}  // namespace velm
