// The job's checks before any package is touched: the files, the environment, the order.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/deb/control.h"
#include "common/records/install_record.h"
#include "common/text/printed.h"
#include "install/depsort/dep_sort.h"
#include "install/install/install.h"

namespace velm {
namespace {

constexpr const char* kEngineDir = "/etc/engine";
constexpr const char* kUpgradePrefix = "upgrade-";

// The entry's text with what it is about: "<message>: <subject>[ (<detail>)]".
std::string named(const ErrorEntry& entry, std::string_view subject, std::string_view detail = {}) {
  return detail.empty() ? fmt::format("{}: {}", entry.message, subject)
                        : fmt::format("{}: {} ({})", entry.message, subject, detail);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What reading one package whole found.
struct PackageRead {
  std::optional<std::string> unreadable;  // the archive's own complaint
  // dpkg keeps a package's file list one name a line: such a name cannot be recorded, and the
  // install would fail only after its export had reached the host.
  std::optional<std::string> name_with_line_feed;
  std::exception_ptr failure;  // anything else, thrown in the package's turn
};

// Reading a package whole decompresses its data member (xz, mostly: some 15 ms for a small
// library, a second for a large one), so a batch's packages are read side by side and a large
// package's blocks too. Each xz decoder holds its dictionary (8 MiB for dpkg-deb's default) and
// the blocks it decodes ahead, hence the cap.
constexpr unsigned kMaxThreads = 8;

std::vector<PackageRead> read_packages(const std::vector<std::string>& packages) {
  std::vector<PackageRead> reads(packages.size());
  if (packages.empty()) return reads;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t readers = std::min<std::size_t>({packages.size(), cores, kMaxThreads});
  const unsigned decoders = std::clamp(cores / static_cast<unsigned>(readers), 1u, kMaxThreads);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < packages.size();) {
      try {
        deb::Control::read(packages[i]);
        for (std::string& path : deb::data_paths(packages[i], decoders)) {
          if (path.find('\n') != std::string::npos) {
            reads[i].name_with_line_feed = std::move(path);
            break;
          }
        }
      } catch (const deb::Error& e) {
        reads[i].unreadable = e.what();
      } catch (...) {
        reads[i].failure = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    try {
      for (std::size_t t = 1; t < readers; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started and this one read the rest.
    }
    work();
  }  // joined before the results are looked at
  return reads;
}

}  // namespace

void Install::check_package() {
  for (const auto& p : packages) {
    if (!exists(p)) throw VelmError(PACKAGE_NOT_EXIST, *log, named(PACKAGE_NOT_EXIST, p));
  }
  const std::vector<PackageRead> reads = read_packages(packages);
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const std::string& p = packages[i];
    if (reads[i].failure) std::rethrow_exception(reads[i].failure);
    if (reads[i].unreadable) {
      throw VelmError(
          PACKAGE_UNPACK_FAIL, *log,
          named(PACKAGE_UNPACK_FAIL, p, "不是可读的完整 .deb 文件: " + *reads[i].unreadable));
    }
    if (reads[i].name_with_line_feed) {
      throw VelmError(PACKAGE_INSTALL_FAIL, *log,
                      named(PACKAGE_INSTALL_FAIL, p,
                            "文件名含有换行符: " + text::printed(*reads[i].name_with_line_feed)));
    }
    check_arch(*log, arch, p);
  }
  // The records are written only after the package is in the environment and on the host; a
  // damaged install.json or registry ends the job before anything changes.
  records::check_records(*log);
}

void Install::preinstall() {
  log->info("============ 安装前检测 ============");
  release_path = get_release_path(base_env);
  if (!release_path) throw VelmError(RELEASE_NOT_EXIST, *log, named(RELEASE_NOT_EXIST, base_env));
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
