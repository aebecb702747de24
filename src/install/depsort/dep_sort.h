// The dependency sorter: the install order of a batch of .deb files, and its printed report.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/depsort/ordered_map.h"

namespace velm::depsort {

// Every message of the module is printed only while this is on; only main() turns it on, so the
// installer's use is silent.
inline bool ENABLE_LOGGING = false;

// Writes the message and a line feed to standard output while ENABLE_LOGGING is on.
void log(std::string_view message);

// One relation: a package name and the text of its version constraint, if any.
struct RelationEntry {
  std::string name;
  std::optional<std::string> version;  // nullopt when there is none; "" stays apart from it
  bool operator==(const RelationEntry&) const = default;
};

// What the sorter knows of one .deb.
struct PackageInfo {
  std::string path;  // as given, not made absolute
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::vector<RelationEntry> depends;      // first alternatives, field order
  std::vector<RelationEntry> pre_depends;  // first alternatives, field order
  std::vector<std::string> provides;       // verbatim pieces
  std::vector<RelationEntry> conflicts;    // every alternative, without duplicates
};

class DepSort {
 public:
  DepSort() = default;

  // Relation parsing; none reads or changes the tables.
  std::vector<RelationEntry> parse_depends(const std::optional<std::string>& depends_str) const;
  std::optional<RelationEntry> _extract_package_from_dep(std::string_view dep_str) const;
  std::vector<RelationEntry> _parse_dependency_field(std::string_view field_str) const;

  // The control fields of one .deb, read now; nullopt (and a logged line) when it is unreadable.
  std::optional<PackageInfo> get_deb_info(const std::string& deb_file) const;

  // Only "=" is enforced, and as text; the other operators pass.
  bool check_version_compatibility(std::string_view pkg_name,
                                   const std::optional<std::string>& required_version,
                                   const std::optional<std::string>& available_version) const;
  // Fills deps, rev_deps and version_constraints, prints the graph; false on an unmet "="
  // requirement or a conflict inside the batch.
  bool build_dependency_graph();
  // Every package name once, in installation order.
  std::vector<std::string> top_sort();
  // Prints the order (re-sorted when it fails validation) and a command that installs it: one
  // dpkg -i run, or several joined by "&&" where a Pre-Depends needs its package configured by
  // an earlier run.
  void gen_install_cmd(std::vector<std::string> result);
  // The paths of the batch in installation order; empty when nothing could be read or the
  // batch cannot be installed together. `dropped`, when given, receives the paths left out:
  // unreadable files and all but the last file of one package name, in input order.
  std::vector<std::string> analyze(const std::vector<std::string>& deb_files,
                                   std::vector<std::string>* dropped = nullptr);
  bool check_cycles();
  bool validate_installation_order(const std::vector<std::string>& order);
  std::vector<std::string> alternative_sort();

  OrderedMap<PackageInfo> packages;
  OrderedMap<std::set<std::string>> deps;
  OrderedMap<std::set<std::string>> rev_deps;
  std::map<std::pair<std::string, std::string>, std::string> version_constraints;
};

// The command-line entry: .deb files, patterns and directories in; the order and a dpkg -i
// line out. Returns the exit status.
int main(int argc, char** argv);

}  // namespace velm::depsort
