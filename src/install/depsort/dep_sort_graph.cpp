// The dependency graph inside one batch, its "=" checks and its conflicts.
#include <algorithm>

#include "common/deb/version.h"
#include "install/depsort/dep_sort.h"
#include "install/depsort/text.h"

namespace velm::depsort {

namespace {

// Whether a conflict with constraint text such as "<< 2.0" holds against the batch package's
// version, by Debian ordering. What cannot be judged counts as a conflict.
bool conflict_holds(const std::optional<std::string>& constraint,
                    const std::optional<std::string>& version) {
  // Without a usable constraint, or without a version to hold it against, the conflict applies to
  // whatever version is in the batch.
  if (!constraint || strip(*constraint).empty() || !version) return true;
  std::string_view text = strip(*constraint);
  // "<< 2.0" splits into the operator "<<" and the reference "2.0". A bare "2.0" has its first
  // other character at 0, so the operator is empty and is taken as "=" below. Text made of
  // operator characters alone leaves an empty reference.
  std::size_t op_end = text.find_first_not_of("<>=");
  std::string_view op = text.substr(0, op_end == std::string_view::npos ? text.size() : op_end);
  std::string_view reference =
      strip(op_end == std::string_view::npos ? std::string_view() : text.substr(op_end));
  if (op.empty()) op = "=";
  return deb::satisfies(*version, op, reference).value_or(true);
}

}  // namespace

bool DepSort::check_version_compatibility(
    std::string_view /*pkg_name*/, const std::optional<std::string>& required_version,
    const std::optional<std::string>& available_version) const {
  // With nothing required or nothing known to compare, the dependency passes.
  if (!required_version || required_version->empty() || !available_version ||
      available_version->empty()) {
    return true;
  }
  const std::string& req = *required_version;
  // These two must leave before the search for "=" below, which would otherwise read ">= 2.0" as a
  // demand for exactly 2.0.
  if (req.find(">=") != std::string::npos || req.find("<=") != std::string::npos) return true;
  // Takes what follows the first "=" up to a second one, if any: "= 1.2-3" gives "1.2-3" once
  // stripped, which must equal the available version character for character.
  if (std::size_t eq = req.find('='); eq != std::string::npos) {
    std::size_t next = req.find('=', eq + 1);
    std::string_view exact = std::string_view(req).substr(
        eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
    return strip(exact) == *available_version;
  }
  return true;  // ">>", "<<" and anything else pass unexamined
}

// Needs packages to be complete, since a dependency is only recognised when its target is already
// in the table. Each relation is resolved to a batch package, checked, and stored as an edge in
// both directions; the printing comes next and the conflicts last. The first failure returns at
// once and leaves the edges found so far in place.
bool DepSort::build_dependency_graph() {
  log("\n构建依赖关系图...");
  // Later table entries win a name, be it a package name or a provided one.
  OrderedMap<const PackageInfo*> name_to_pkg;
  // The map points into packages, which this method does not change, so the pointers hold until it
  // returns.
  for (const auto& [name, info] : packages) {
    name_to_pkg[name] = &info;
    for (const std::string& provided : info.provides) name_to_pkg[provided] = &info;
  }

  for (const auto& [pkg_name, info] : packages) {
    // Both kinds of relation make the same edges; top_sort goes back to pre_depends itself when it
    // needs the difference.
    std::vector<RelationEntry> all_deps = info.depends;
    all_deps.insert(all_deps.end(), info.pre_depends.begin(), info.pre_depends.end());
    for (const RelationEntry& dep : all_deps) {
      const PackageInfo* const* target = name_to_pkg.find(dep.name);
      // A name that no batch package bears or provides is outside the batch and has no influence
      // on the order.
      if (target == nullptr) continue;
      const PackageInfo& target_info = **target;
      if (!check_version_compatibility(dep.name, dep.version, target_info.version)) {
        log("错误: " + pkg_name + " 需要 " + dep.name + " " + dep.version.value_or("None") +
            ", 但只有 " + target_info.version.value_or("None"));
        return false;
      }
      // The edge uses the real package name even when dep.name is a provided one, because top_sort
      // looks edges up by the keys of packages. The name is present, as analyze admits no package
      // without one.
      const std::string& target_name = *target_info.name;
      // A package that provides what it depends on would otherwise wait for itself and never be
      // released by top_sort.
      if (target_name == pkg_name) continue;
      // The two tables mirror each other and must be filled together: top_sort follows rev_deps to
      // find who may be released and reads deps to test it. A package without dependencies in the
      // batch gets no entry in deps.
      deps[pkg_name].insert(target_name);
      rev_deps[target_name].insert(pkg_name);
      // Kept for the printed graph below; when one pair carries several constraints, the last one
      // stays.
      if (dep.version && !dep.version->empty()) {
        version_constraints[{pkg_name, target_name}] = *dep.version;
      }
    }
  }

  // Sorted by name for the printout. The names are unique keys, so the comparison never gets as
  // far as the pointers.
  std::vector<std::pair<std::string, const std::set<std::string>*>> sorted;
  for (const auto& [name, set] : deps) sorted.emplace_back(name, &set);
  std::sort(sorted.begin(), sorted.end());
  bool has_deps = false;
  for (const auto& [name, set] : sorted) {
    if (set->empty()) continue;
    std::vector<std::string> dep_list;
    for (const std::string& dep : *set) {
      auto c = version_constraints.find({name, dep});
      dep_list.push_back(c == version_constraints.end() ? dep : dep + " (" + c->second + ")");
    }
    log("  " + name + " -> " + join(dep_list, ", "));
    has_deps = true;
  }
  if (!has_deps) log("  无依赖关系");

  // Lists the pre-dependencies a second time, on their own; their edges are already in the graph.
  bool pre_deps_exist = false;
  for (const auto& [name, info] : packages) {
    if (info.pre_depends.empty()) continue;
    pre_deps_exist = true;
    std::vector<std::string> pre_dep_list;
    for (const RelationEntry& dep : info.pre_depends) {
      const PackageInfo* const* target = name_to_pkg.find(dep.name);
      if (target == nullptr) continue;
      std::string text = *(*target)->name;
      if (dep.version && !dep.version->empty()) text += " (" + *dep.version + ")";
      pre_dep_list.push_back(std::move(text));
    }
    if (!pre_dep_list.empty()) log("  " + name + " [Pre-Depends] -> " + join(pre_dep_list, ", "));
  }
  if (pre_deps_exist) log("\n注: [Pre-Depends] 表示预依赖，必须在主包之前安装");

  // With b at 1.5 in the batch, "Conflicts: b (<< 2.0)" in a ends here with false; with b at 2.1
  // it passes. All conflicts of one package are collected before the return, so the message names
  // them together.
  for (const auto& [name, info] : packages) {
    std::vector<std::string> internal_conflicts;
    for (const RelationEntry& conflict : info.conflicts) {
      // A package may name itself (or what it replaces) without conflicting with itself.
      if (conflict.name == name) continue;
      const PackageInfo* other = packages.find(conflict.name);
      if (other == nullptr || !conflict_holds(conflict.version, other->version)) continue;
      internal_conflicts.push_back(conflict.name);
    }
    if (!internal_conflicts.empty()) {
      log("\n警告: " + info.name.value_or("None") +
          " 与内部包冲突: " + join(internal_conflicts, ", "));
      return false;
    }
  }
  return true;
}

}  // namespace velm::depsort
