// The configuration files that a kernel-module package leaves in the DKMS environment, copied to
// the host directories of /etc/dkms/dkms-velm.json and recorded in the package's record.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>

#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/json/json.h"
#include "common/records/install_record.h"
#include "common/utils/config_manager.h"
#include "common/utils/path_manager.h"
#include "install/install/install.h"

namespace velm {
namespace {

using files::Fd;

std::string text_member(const Json& item, const char* key, bool required) {
  const auto it = item.find(key);
  if (it == item.end()) {
    if (!required) return {};
    throw JsonTypeError(
        fmt::format("{}: an item without \"{}\"", PathManager::ETC_DKMS_CONFIG, key));
  }
  if (!it->is_string()) {
    throw JsonTypeError(fmt::format("{}: \"{}\" must be text, not {}", PathManager::ETC_DKMS_CONFIG,
                                    key, it->type_name()));
  }
  return it->get<std::string>();
}

// The name's extension from its last "." on; none when only dots come before that one
// (".conf", "..conf").
std::string extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  if (name.find_first_not_of('.') >= dot) return {};
  return name.substr(dot);
}

// A path joined as the system always joined them for its messages: no "/" added after one.
std::string joined(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// One item of the configuration: its matching files copied and recorded; per-file failures
// logged. A source directory that is missing (or no directory) is passed over.
void copy_item(InstallState& self, const std::string& unpack_path, Package& d, int rootfd,
               const Json& item) {
  Logger& log = *self.log;
  if (!item.is_object()) {
    throw JsonTypeError(fmt::format("{}: an item must be an object, not {}",
                                    PathManager::ETC_DKMS_CONFIG, item.type_name()));
  }
  const std::string src = text_member(item, "src", true);
  const std::string dst = text_member(item, "dst", true);
  std::string type = text_member(item, "type", false);
  if (!item.contains("type")) type = ".conf";

  const std::string source_dir =
      std::string(PathManager::PACKAGE_SAVE_PATH) + self.base_env + "/merge" + src;
  // Joined as text, a "src" without its leading "/" names no directory of the root.
  if (src.empty() || src[0] != '/') return;
  // The source directory and its entries are looked up inside the merged root: an absolute link
  // there names the environment's file, never the host's.
  Fd srcfd = files::open_in_root(rootfd, src, O_RDONLY | O_DIRECTORY, files::Links::kInRoot);
  if (!srcfd) return;
  std::filesystem::create_directories(dst);
  std::vector<std::string> names;
  if (!files::read_dir_names(srcfd.get(), names)) files::throw_errno("cannot list " + source_dir);

  Fd unpackfd(::open(unpack_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& name : names) {
    const std::string rel = src + "/" + name;
    Fd entry = files::open_in_root(rootfd, rel, O_RDONLY | O_NONBLOCK, files::Links::kInRoot);
    struct stat st {};
    if (!entry || ::fstat(entry.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (extension(name) != type) continue;
    // The package's own file: the same text joined below the unpack tree names one. A "src"
    // without its final "/" names none.
    if (!unpackfd) continue;
    // A shipped link counts as shipped: its own name is tested, not its target.
    if (!files::open_in_root(unpackfd.get(), src + name, O_PATH | O_NOFOLLOW,
                             files::Links::kInRoot)) {
      continue;
    }

    const std::string source = joined(source_dir, name);
    const std::string destination = joined(dst, name);
    try {
      Fd dstfd(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dstfd) files::throw_errno("cannot open " + dst);
      files::copy_from_root(rootfd, rel, dstfd.get(), name);
      log.info("dkms:" + source + " -> " + destination);
      const std::string recorded = files::tidy(dst) + "/" + name;
      bool recorded_ok = false;
      ConfigManager::update_config_json(
          PathManager::INSTALL_JSON,
          [&](Json old) {
            if (old.is_null()) return old;
            Json record = records::rebuilt_package_record(old);
            if (!record["file"].is_array()) {
              throw JsonTypeError("install record: \"file\" must be a list of texts");
            }
            record["file"].push_back(recorded);
            recorded_ok = true;
            return record;
          },
          &log, ConfigManager::JsonLayout::kIndented, d.package_name());
      if (!recorded_ok) {
        log.error(fmt::format("dkms: 包{}没有安装记录, {}未记录", d.package_name(), recorded));
      }
    } catch (const std::exception& e) {
      log.error(fmt::format("dkms: {} -> {} 失败: {}", source, destination, e.what()));
    }
  }
}

}  // namespace

void Install::copy_config_for_dkms(InstallState& self, const std::string& unpack_path, Package& d) {
  Logger& log = *self.log;
  log.info("处理dkms配置文件的拷贝");
  struct stat st {};
  if (::stat(PathManager::ETC_DKMS_CONFIG, &st) != 0) {
    log.error("dkms 配置文件不存在");
    return;
  }
  const Json config = ConfigManager::get_config_json(PathManager::ETC_DKMS_CONFIG);
  if (!config.is_array()) {
    throw JsonTypeError(fmt::format("{}: must hold a list of items, not {}",
                                    PathManager::ETC_DKMS_CONFIG, config.type_name()));
  }
  const std::string root = std::string(PathManager::PACKAGE_SAVE_PATH) + self.base_env + "/merge";
  Fd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) files::throw_errno("cannot open " + root);
  for (const Json& item : config) copy_item(self, unpack_path, d, rootfd.get(), item);
}

}  // namespace velm
