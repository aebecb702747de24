// The printed report of the command line: the order, checked again, and a dpkg -i line.
#include <fmt/format.h>

#include <map>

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
  std::vector<std::string> cmd_parts;
  for (const std::string& path : result) cmd_parts.push_back(double_quoted(path));
  log("sudo dpkg -i " + join(cmd_parts, " "));
  log(kRule);
}

}  // namespace velm::depsort
