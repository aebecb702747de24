// Manager: the printed inventory of environments and installed applications.
#pragma once

#include <iostream>
#include <ostream>
#include <string>

#include "common/utils/path_manager.h"

namespace velm {

// Prints on `out` (standard output by default); logs nothing, takes no lock, checks no
// privilege. Each operation parses the file it reads once, afresh; a missing file counts as
// empty; one that does not parse or holds no object throws ConfigFileError naming it, as does
// any other read failure, and nothing is printed.
class Manager : public PathManager {
 public:
  explicit Manager(std::ostream& out = std::cout) : out_(out) {}

  // The names of release.json, one a line, in file order.
  void get_build_envs() const;
  // The table of installed applications: a header padded to 47, 39 and 14 code points, the
  // separator, then one row per record (51, 45, 35), the driver-container records left out.
  void get_install_packages() const;
  // The record's "file" paths, then its "container_file" paths; or "软件包<name>未安装".
  void get_packages_list(const std::string& package) const;
  // "Package: ", "Installed-Size: " and "Version: " lines; or "软件包<name>未安装".
  void get_package_size(const std::string& package) const;
  // "<key>: <path>" for every recorded path holding `keyword` (case-sensitive), record by
  // record in file order, each record's container paths before its host paths.
  void search(const std::string& keyword) const;

 private:
  std::ostream& out_;
};

}  // namespace velm
