// The job's checks before any package is touched: the files, the environment, the order.
#include <sys/stat.h>

#include <filesystem>

#include "install/depsort/dep_sort.h"
#include "install/install/install.h"

namespace velm {
namespace {

constexpr const char* kEngineDir = "/etc/engine";
constexpr const char* kUpgradePrefix = "upgrade-";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void Install::check_package() {
  for (const auto& p : packages) {
    if (!exists(p)) throw VelmError(PACKAGE_NOT_EXIST, *log);
  }
}

void Install::preinstall() {
  log->info("============ 安装前检测 ============");
  release_path = get_release_path(base_env);
  if (!release_path) throw VelmError(RELEASE_NOT_EXIST, *log);
  // Environments of the in-place upgrade are not installed into.
  if (base_env.starts_with(kUpgradePrefix)) throw VelmError(RELEASE_NOT_EXIST);
  if (!exists(kEngineDir)) std::filesystem::create_directories(kEngineDir);
  if (packages.size() < 2) return;

  depsort::DepSort sorter;
  std::vector<std::string> dropped;
  const std::size_t given = packages.size();
  packages = sorter.analyze(packages, &dropped);
  if (packages.empty()) {
    log->error("注意: 存在内部包冲突或依赖版本不满足，需要先处理");
    throw VelmError(PACKAGE_DEPENDS_ERROR);
  }
  // A member that the order left out would silently not be installed.
  if (packages.size() < given) {
    for (const auto& p : dropped) log->error("软件包未进入安装顺序: " + p);
    throw VelmError(PACKAGE_DEPENDS_ERROR, *log);
  }
}

}  // namespace velm
