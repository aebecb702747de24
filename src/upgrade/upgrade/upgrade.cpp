// The migration's driver: the old root registered as an environment, then each listed
// application, then the desktop shortcuts.
#include "upgrade/upgrade/upgrade.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "common/errors/errors.h"
#include "common/fs/fd.h"
#include "common/fs/private_dir.h"
#include "common/json/json.h"
#include "common/records/install_record.h"
#include "common/text/join.h"

namespace velm {
namespace {

using files::Fd;

constexpr std::string_view kOldRootPrefix = "tvr-fsold-";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

Upgrade::Upgrade() : GlobalSingleton(LOCK_FILE) {
  log = &own_log_.emplace(LOG_FILE);
  try {
    // The migration writes both records: a damaged one stops it before anything changes.
    records::check_records(*log);
    build_upgrage_release();
    upgrade_file = release_path + UPGRADE_CONFIG_PATH;
    compat_desktops = release_path + UPGRADE_COMPAT_DESKTOP_PATH;
    read_upgrade_file();
    read_compat_desktops();
  } catch (const VelmError& e) {
    if (e.reported()) throw;
    throw VelmError(e.entry(), *log, e.what());
  } catch (const std::exception& e) {
    throw VelmError(VelmErrors::UPGRADE_ERROR, *log, std::string("升级迁移中止: ") + e.what());
  }
  if (left_out > 0) {
    throw VelmError(VelmErrors::UPGRADE_ERROR, *log,
                    fmt::format("升级迁移完成, 但有{}项未迁移", left_out));
  }
}

Upgrade::Upgrade(Logger& log_, std::string release_path_, std::string release_)
    : GlobalSingleton(LOCK_FILE),
      log(&log_),
      release_path(std::move(release_path_)),
      release(std::move(release_)),
      upgrade_file(release_path + UPGRADE_CONFIG_PATH),
      compat_desktops(release_path + UPGRADE_COMPAT_DESKTOP_PATH) {}

void Upgrade::build_upgrage_release() {
  const std::string scan = is_ostree() ? "/ostree" : "/";
  Fd dir(::open(scan.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  if (!dir || !files::read_dir_names(dir.get(), names)) files::throw_errno("cannot list " + scan);
  std::erase_if(names, [](const std::string& n) { return !n.starts_with(kOldRootPrefix); });
  if (names.empty()) throw std::runtime_error("No compatible layer found");
  // Listing order is the file system's whim: the same old root must win on every run.
  std::sort(names.begin(), names.end());
  const std::string& name = names.front();
  if (names.size() > 1) {
    std::string others;
    for (std::size_t i = 1; i < names.size(); ++i) others += (i > 1 ? ", " : "") + names[i];
    log->warning("找到多个旧系统目录, 使用" + name + ", 忽略: " + others);
  }
  release_path = text::join(scan, name);
  release = replace_all(name, kOldRootPrefix, "upgrade-");

  // The file tops the environment's base, whose foreign members are kept only from a file
  // nobody else can write: root's, 0644.
  const std::string config = release_path + "/config.json";
  Fd root(::open(release_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) files::throw_errno("cannot open " + release_path);
  // The old system's setuid programs, kept at their old versions, are root's alone from now on.
  files::make_private(root.get(), release_path);
  Fd file(::openat(root.get(), "config.json",
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!file) files::throw_errno("cannot create " + config);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    files::throw_errno(EINVAL, config + " is not a regular file");
  }
  if (::fchown(file.get(), 0, 0) != 0 || ::fchmod(file.get(), 0644) != 0) {
    files::throw_errno("cannot set the owner and mode of " + config);
  }
  set_config_json(RELEASE_JSON, release, Json(release_path), log);
  log->info("升级基础环境构建完成");
}

}  // namespace velm
