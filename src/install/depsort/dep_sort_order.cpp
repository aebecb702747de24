// The installation order, the cycle check, the order validation and the depth-order fallback.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include "install/depsort/dep_sort.h"
#include "install/depsort/text.h"

namespace velm::depsort {

namespace {

// The shared empty set lets members return a reference for a name without an entry, and the lookup
// adds nothing to the table.
const std::set<std::string> kNone;

const std::set<std::string>& members(const OrderedMap<std::set<std::string>>& table,
                                     const std::string& name) {
  const std::set<std::string>* set = table.find(name);
  return set == nullptr ? kNone : *set;
}

}  // namespace

// Places packages whose dependencies are all placed, starting from those that have none in the
// batch. If c needs b and b needs a, only a is queued at first; placing a releases b, and placing
// b releases c. build_dependency_graph must have run, or every package looks independent.
std::vector<std::string> DepSort::top_sort() {
  log("包依赖统计:");
  std::vector<std::string> names;
  for (const auto& [name, info] : packages) names.push_back(name);
  std::vector<std::string> by_name = names;
  std::sort(by_name.begin(), by_name.end());
  for (const std::string& name : by_name) {
    const std::set<std::string>& dependers = members(rev_deps, name);
    if (dependers.empty()) continue;
    log(fmt::format("  {}: 被 {} 个包依赖 [{}]", name, dependers.size(),
                    join({dependers.begin(), dependers.end()}, ", ")));
  }

  std::vector<std::string> result;
  std::set<std::string> placed, queued;
  std::deque<std::string> queue;
  auto enqueue = [&](const std::string& name) {
    queue.push_back(name);
    queued.insert(name);
  };
  // The starting packages either have an empty set in deps or no entry at all. The two loops cover
  // separate cases, so no name is queued twice.
  for (const auto& [name, set] : deps) {
    if (set.empty()) enqueue(name);
  }
  for (const std::string& name : names) {
    if (!deps.contains(name)) enqueue(name);
  }

  // A queued package that some depender pre-depends on, by its name or a provided one.
  auto pre_depended = [&](const std::string& candidate) {
    const PackageInfo* info = packages.find(candidate);
    for (const std::string& depender : members(rev_deps, candidate)) {
      const PackageInfo* d = packages.find(depender);
      if (d == nullptr) continue;
      for (const RelationEntry& pre : d->pre_depends) {
        // rev_deps holds real package names while a Pre-Depends may use a provided one, so both
        // spellings are tried.
        if (pre.name == candidate) return true;
        if (info != nullptr && std::find(info->provides.begin(), info->provides.end(), pre.name) !=
                                   info->provides.end()) {
          return true;
        }
      }
    }
    return false;
  };

  while (!queue.empty()) {
    // Takes the first queued package that is a pre-dependency, else the front. With a and b queued
    // and c pre-depending on b, b goes before a.
    auto chosen = std::find_if(queue.begin(), queue.end(), pre_depended);
    if (chosen == queue.end()) chosen = queue.begin();
    // Copied because the erase below invalidates the iterator.
    std::string pkg = *chosen;
    queue.erase(chosen);
    queued.erase(pkg);
    result.push_back(pkg);
    placed.insert(pkg);
    // A depender is released once every one of its dependencies inside the batch is placed.
    for (const std::string& depender : members(rev_deps, pkg)) {
      const std::set<std::string>* needs = deps.find(depender);
      if (needs == nullptr || placed.count(depender) || queued.count(depender)) continue;
      // If c needs a and b, placing a leaves it waiting, and placing b then queues it.
      if (std::all_of(needs->begin(), needs->end(),
                      [&](const std::string& n) { return placed.count(n) != 0; })) {
        enqueue(depender);
      }
    }
  }

  // What remains is in a cycle or waits on one. With a and b needing each other and c needing a,
  // nothing is released and all three are left; they are appended in name order, so the result
  // still holds each package once.
  if (result.size() < packages.size()) {
    log(fmt::format("\n警告: 只处理了 {}/{} 个包", result.size(), packages.size()));
    std::vector<std::string> leftovers;
    for (const std::string& name : by_name) {
      if (!placed.count(name)) leftovers.push_back(name);
    }
    log("未处理的包: " + join(leftovers, ", "));
    if (check_cycles()) log("存在循环依赖，无法确定完整安装顺序");
    result.insert(result.end(), leftovers.begin(), leftovers.end());
  }
  return result;
}

// Depth-first search over deps. visited holds every node ever entered, on_stack only those on the
// current chain; an edge to a node on the chain closes a cycle. It stops at the first one found.
bool DepSort::check_cycles() {
  std::set<std::string> visited, on_stack;
  std::vector<std::string> cycle_path;
  std::function<bool(const std::string&)> dfs = [&](const std::string& node) {
    visited.insert(node);
    on_stack.insert(node);
    for (const std::string& neighbor : members(deps, node)) {
      if (!visited.count(neighbor)) {
        if (dfs(neighbor)) {
          cycle_path.push_back(node);
          return true;
        }
      } else if (on_stack.count(neighbor)) {
        // The path is gathered backwards while the calls return and is reversed before printing.
        // For x -> a -> b -> a it collects a, b, a, x, so the printed path also shows the way from
        // the starting package into the cycle.
        cycle_path.push_back(neighbor);
        cycle_path.push_back(node);
        return true;
      }
    }
    // The node leaves the chain but stays visited. If it stayed on the chain too, a package
    // reached by two separate routes would be reported as a cycle.
    on_stack.erase(node);
    return false;
  };
  for (const auto& [name, info] : packages) {
    if (visited.count(name)) continue;
    if (dfs(name)) {
      std::reverse(cycle_path.begin(), cycle_path.end());
      log("发现循环依赖: " + join(cycle_path, " -> "));
      return true;
    }
  }
  return false;
}

// Replays the order and fails at the first package whose Depends or Pre-Depends resolves to a
// batch package not yet installed. Relations to names outside the batch are passed over, and so
// are names in order that packages does not hold.
bool DepSort::validate_installation_order(const std::vector<std::string>& order) {
  // The first package in table order that bears or provides the name (unlike the graph's).
  auto provider = [&](const std::string& dep_name) -> const std::string* {
    for (const auto& [name, info] : packages) {
      if (name == dep_name ||
          std::find(info.provides.begin(), info.provides.end(), dep_name) != info.provides.end()) {
        return &name;
      }
    }
    return nullptr;
  };
  std::set<std::string> installed;
  for (const std::string& pkg_name : order) {
    const PackageInfo* info = packages.find(pkg_name);
    if (info == nullptr) continue;
    for (const auto& [entries, verb] :
         {std::pair{&info->depends, " 依赖 "}, std::pair{&info->pre_depends, " 预依赖 "}}) {
      for (const RelationEntry& dep : *entries) {
        const std::string* actual_pkg = provider(dep.name);
        if (actual_pkg != nullptr && !installed.count(*actual_pkg)) {
          log("验证失败: " + pkg_name + verb + *actual_pkg + "，但 " + *actual_pkg + " 尚未安装");
          return false;
        }
      }
    }
    installed.insert(pkg_name);
  }
  return true;
}

// Orders by depth: 0 for a package without dependencies in the batch, otherwise one more than its
// deepest dependency. If c needs b and b needs a, the depths are a 0, b 1, c 2.
std::vector<std::string> DepSort::alternative_sort() {
  std::map<std::string, int> depths;
  std::function<int(const std::string&, std::set<std::string>&)> get_depth =
      [&](const std::string& pkg, std::set<std::string>& visited) {
        if (auto it = depths.find(pkg); it != depths.end()) return it->second;
        // The 0 is not stored, as it only cuts the loop. With a and b needing each other, starting
        // at a gives b 0 + 1 = 1 and a 1 + 1 = 2, so b sorts first.
        if (visited.count(pkg)) return 0;  // met again on its own chain
        visited.insert(pkg);
        const std::set<std::string> pkg_deps = deps[pkg];  // a copy: the lookup may grow deps
        int depth = 0;
        if (!pkg_deps.empty()) {
          int deepest = 0;
          for (const std::string& dep : pkg_deps) {
            // Each dependency gets its own copy of the chain, so a package counts as met again
            // only below itself and not because a sibling reached it.
            std::set<std::string> chain = visited;
            deepest = std::max(deepest, get_depth(dep, chain));
          }
          depth = deepest + 1;
        }
        depths[pkg] = depth;
        return depth;
      };
  std::vector<std::string> names;
  for (const auto& [name, info] : packages) names.push_back(name);
  std::set<std::string> shared;
  // shared grows from call to call without harm: the names it holds already have a depth, and that
  // is looked up before the chain is.
  for (const std::string& name : names) get_depth(name, shared);

  std::vector<std::string> sorted_pkgs = names;
  // Stable, so packages of equal depth keep their table order.
  std::stable_sort(
      sorted_pkgs.begin(), sorted_pkgs.end(),
      [&](const std::string& a, const std::string& b) { return depths[a] < depths[b]; });
  if (validate_installation_order(sorted_pkgs)) return sorted_pkgs;
  // When the depth order fails validation too, as it can with a cycle, plain name order is
  // returned, so the caller still gets every package.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velm::depsort
