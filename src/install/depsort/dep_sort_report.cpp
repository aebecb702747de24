// The printed report of the command line: the order, checked again, and a dpkg -i line.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "install/depsort/dep_sort.h"
#include "install/depsort/text.h"

namespace velm::depsort {

namespace {

const std::string kRule(60, '=');

// One word for a POSIX shell, in double quotes.
std::string double_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The batch as dpkg -i runs. One run unpacks every file it is given before it configures any,
// so a package whose Pre-Depends names a package (or what one provides) unpacked earlier in the
// same run would stop it ("unpacked, but has never been configured"): such a package starts the
// next run, once the earlier ones have configured what it needs.
std::vector<std::vector<std::string>> dpkg_runs(const std::vector<std::string>& result,
                                                const OrderedMap<PackageInfo>& packages,
                                                const std::map<std::string, std::string>& names) {
  // As the graph resolves a name: later table entries win it.
  std::map<std::string, std::string> provider;
  for (const auto& [name, info] : packages) {
    provider[name] = name;
    for (const std::string& provided : info.provides) provider[provided] = name;
  }
  std::vector<std::vector<std::string>> runs(1);
  std::set<std::string> unpacked;  // by the current run
  for (const std::string& path : result) {
    const auto named = names.find(path);
    const PackageInfo* info = named == names.end() ? nullptr : packages.find(named->second);
    if (info != nullptr) {
      const bool waits = std::any_of(
          info->pre_depends.begin(), info->pre_depends.end(), [&](const RelationEntry& pre) {
            const auto p = provider.find(pre.name);
            return p != provider.end() && p->second != named->second && unpacked.count(p->second);
          });
      if (waits && !runs.back().empty()) {
        runs.emplace_back();
        unpacked.clear();
      }
      unpacked.insert(named->second);
    }
    runs.back().push_back(path);
  }
  return runs;
}

}  // namespace

void DepSort::gen_install_cmd(std::vector<std::string> result) {
  log("\n验证安装顺序...");
  std::map<std::string, std::string> path_to_name;
  for (const auto& [name, info] : packages) path_to_name[info.path] = name;
  std::vector<std::string> package_names;
  for (const std::string& path : result) {
    if (auto it = path_to_name.find(path); it != path_to_name.end()) {
      package_names.push_back(it->second);
    }
  }
  if (!validate_installation_order(package_names)) {
    log("安装顺序验证失败，尝试重新排序...");
    result.clear();
    for (const std::string& name : alternative_sort()) result.push_back(packages.find(name)->path);
  }

  log("\n" + kRule);
  log("✅ 推荐的安装顺序:");
  log(kRule);
  int i = 0;
  for (const std::string& pkg_path : result) {
    auto it = path_to_name.find(pkg_path);
    std::string pkg_name;
    if (it != path_to_name.end()) {
      pkg_name = it->second;
    } else {
      std::size_t slash = pkg_path.rfind('/');
      pkg_name = slash == std::string::npos ? pkg_path : pkg_path.substr(slash + 1);
    }
    const PackageInfo* info = packages.find(pkg_name);
    std::string version = info == nullptr ? "unknown" : info->version.value_or("None");
    bool pre = info != nullptr && !info->pre_depends.empty();
    log(fmt::format("{:2d}. {} (版本: {}){}", ++i, pkg_name, version,
                    pre ? " [有Pre-Depends]" : ""));
  }

  log("\n" + kRule);
  log("安装命令:");
  log(kRule);
  std::vector<std::string> commands;
  for (const auto& run : dpkg_runs(result, packages, path_to_name)) {
    std::vector<std::string> cmd_parts;
    for (const std::string& path : run) cmd_parts.push_back(double_quoted(path));
    commands.push_back("sudo dpkg -i " + join(cmd_parts, " "));
  }
  log(join(commands, " && "));
  log(kRule);
}

}  // namespace velm::depsort
