/*
 * Reads the control fields of each .deb into the packages table, then turns the name order worked
 * out by the graph and ordering steps back into file paths. analyze drives it: get_deb_info for
 * each file, then build_dependency_graph, then top_sort, which relies on the deps and rev_deps
 * that the graph step fills. Those tables live in the DepSort object and carry over between calls,
 * so a separate batch takes its own object.
 */
#include "install/depsort/dep_sort.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "common/deb/control.h"
#include "install/depsort/text.h"

namespace velm::depsort {

void log(std::string_view message) {
  if (!ENABLE_LOGGING) return;
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
}

namespace {

std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty constraint prints like a missing one: libc6 with ">= 2.34" gives "libc6 (>= 2.34)",
// libc6 with "" gives "libc6".
std::string relation_texts(const std::vector<RelationEntry>& entries) {
  std::vector<std::string> parts;
  for (const RelationEntry& e : entries) {
    parts.push_back(e.version && !e.version->empty() ? e.name + " (" + *e.version + ")" : e.name);
  }
  return join(parts, ", ");
}

}  // namespace

std::optional<PackageInfo> DepSort::get_deb_info(const std::string& deb_file) const {
  try {
    // One read of the control data per call: a file swapped at the same path is seen anew.
    const deb::Control control = deb::Control::read(deb_file);
    // A field that is absent becomes "", from which the parsers below make no entries.
    auto value = [&](std::string_view name) {
      return std::string(strip(control.field(name).value_or("")));
    };
    PackageInfo info;
    info.path = deb_file;
    info.name = control.field("Package");
    info.version = control.field("Version");
    for (const std::string& piece : split_separators(value("Provides"), false)) {
      std::string_view p = strip(piece);
      if (!p.empty()) info.provides.emplace_back(p);
    }
    info.depends = parse_depends(value("Depends"));
    info.pre_depends = parse_depends(value("Pre-Depends"));
    info.conflicts = _parse_dependency_field(value("Conflicts"));
    return info;
  } catch (const std::exception& e) {
    // The error ends here as nullopt, so one bad file does not stop the rest of the batch.
    log("错误: 无法解析 " + deb_file + ": " + e.what());
    return std::nullopt;
  }
}

std::vector<std::string> DepSort::analyze(const std::vector<std::string>& deb_files,
                                          std::vector<std::string>* dropped) {
  std::vector<std::string> result;
  log(fmt::format("分析 {} 个deb包...\n", deb_files.size()));
  // (path, package name or nullopt when unreadable), to tell the caller what was left out.
  std::vector<std::pair<std::string, std::optional<std::string>>> read;
  for (const std::string& deb_file : deb_files) {
    std::optional<PackageInfo> info = get_deb_info(deb_file);
    if (!info || !info->name) {
      log("✗ 无法解析: " + base_name(deb_file));
      read.emplace_back(deb_file, std::nullopt);
      continue;
    }
    // Copied out before the next lines move *info into the table; a reference would dangle into
    // the moved-from value.
    const std::string name = *info->name;
    read.emplace_back(deb_file, name);
    // Names are unique in the table: of two files that both say Package: a, the later one takes
    // the entry, whatever their versions.
    packages.insert_or_assign(name, std::move(*info));
    const PackageInfo& pkg = *packages.find(name);
    log("✓ " + name + " (版本: " + pkg.version.value_or("None") + ")");
    if (!pkg.provides.empty()) log("  提供: " + join(pkg.provides, ", "));
    if (!pkg.depends.empty()) log("  依赖: " + relation_texts(pkg.depends));
    if (!pkg.pre_depends.empty()) log("  预依赖: " + relation_texts(pkg.pre_depends));
    if (!pkg.conflicts.empty()) {
      std::vector<std::string> names;
      for (const RelationEntry& e : pkg.conflicts) names.push_back(e.name);
      log("  冲突: " + join(names, ", "));
    }
  }
  if (dropped != nullptr) {
    dropped->clear();
    for (const auto& [path, name] : read) {
      // The lookup cannot miss, as each name in read was inserted above. A path differing from the
      // table's was replaced by a later file of that name; listed keeps a path given twice from
      // being reported twice.
      bool kept = name && packages.find(*name)->path == path;
      bool listed = std::find(dropped->begin(), dropped->end(), path) != dropped->end();
      if (!kept && !listed) dropped->push_back(path);
    }
  }
  log(fmt::format("\n共找到 {} 个有效包", packages.size()));
  if (packages.empty()) return result;
  if (!build_dependency_graph()) {
    log("\n注意: 存在内部包冲突或依赖版本不满足，需要先处理");
    return result;
  }
  log("\n计算安装顺序...");
  // top_sort yields only keys of packages, so the lookup can be dereferenced.
  for (const std::string& name : top_sort()) result.push_back(packages.find(name)->path);
  return result;
}

}  // namespace velm::depsort
