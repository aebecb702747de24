#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs/path_text.h"
#include "common/fs/walk.h"
#include "common/process/debian_name.h"
#include "common/text/utf8.h"
#include "common/utils/host_message.h"
#include "common/utils/path_manager.h"
#include "install/install/dpkg_database.h"
#include "install/install/install.h"

namespace velm {
namespace {

// What a file of the tree gives, in the order of the rows.
enum class Rule {
  kEtcRules,      // a udev rule below etc/: its own place as well
  kRules,         // any other udev rule: also below /etc/udev/rules.d, without the prefix
  kPixmap,        // also as a scalable application icon
  kInitScript,    // also at its own place
  kOpt,           // also at its own place
  kUserService,   // a user unit: also below /etc/systemd/user
  kAutostart,     // also at its own place
  kDesktopEntry,  // the package's own, or another package's: the owner lookup decides
  kBiometric,     // a biometric driver file: no entry
  kPlain,
};

std::string without_slash(const char* path) { return std::string(path + 1); }

Rule rule_of(const std::string& r, const std::string& d) {
  static const std::string etc_initd = without_slash(PathManager::ETC_INITD_PATH);
  static const std::string autostart = without_slash(PathManager::AUTOSTART_PATH);
  static const std::string pixmaps = without_slash(PathManager::PIXMAPS_PATH) + "/";
  if (r.ends_with(".rules")) return r.starts_with("etc/") ? Rule::kEtcRules : Rule::kRules;
  if (r.find(pixmaps) != std::string::npos) return Rule::kPixmap;
  if (r.starts_with(etc_initd)) return Rule::kInitScript;
  if (r.starts_with("opt/")) return Rule::kOpt;
  if (r.ends_with(".service") && d.find("/systemd/user") != std::string::npos) {
    return Rule::kUserService;
  }
  if (r.ends_with(".desktop")) {
    return r.starts_with(autostart) ? Rule::kAutostart : Rule::kDesktopEntry;
  }
  if (d.find("usr/lib/biometric-authentication/drivers") != std::string::npos) {
    return Rule::kBiometric;
  }
  return Rule::kPlain;
}

// The lexical absolute form: relative to the working directory, "." and ".." folded.
std::string absolute_text(const std::string& path) {
  std::string out = std::filesystem::absolute(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Why `text` is not UTF-8, as python's decoder says it.
std::string utf8_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (utf8::decode_one(text, i) >= 0) continue;
    const auto lead = static_cast<unsigned char>(text[start]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::string reason = "invalid continuation byte";
    if (lead < 0xC2 || lead > 0xF4) {
      reason = "invalid start byte";
    } else {
      std::size_t k = start + 1;
      while (k < text.size() && k < start + need &&
             (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) {
        ++k;
      }
      if (k == text.size()) reason = "unexpected end of data";
    }
    return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}", lead, start,
                       reason);
  }
  return "";
}

void add_once(std::vector<std::string>& list, const std::string& item) {
  for (const auto& have : list) {
    if (have == item) return;
  }
  list.push_back(item);
}

struct Found {
  std::string rel;
  std::string name;
  Rule rule;
};

}  // namespace

void Install::_update_list_files(InstallState& self, const std::string& package_path, Package& d) {
  Logger& log = *self.log;
  const std::string tree = absolute_text(package_path);
  const std::string prefix =
      HostMessage::is_ostree() ? std::string(PathManager::BASE_VELM_PATH) + "/" : "/";

  std::vector<Found> found;
  files::walk_top_down(tree, "", [&](files::WalkDir& dir) {
    const std::string walked = dir.rel.empty() ? tree : tree + "/" + dir.rel;
    for (const std::string& name : dir.others) {
      std::string rel = dir.rel.empty() ? name : dir.rel + "/" + name;
      const Rule rule = rule_of(rel, walked);
      found.push_back({std::move(rel), name, rule});
    }
    return true;
  });

  // One reading of the environment's package lists for every desktop entry of the tree.
  std::vector<std::string> entries;
  for (const Found& f : found) {
    if (f.rule == Rule::kDesktopEntry) entries.push_back("/" + f.rel);
  }
  const std::string upper = std::string(PathManager::PACKAGE_SAVE_PATH) + self.base_env + "/upper";
  const dpkg_db::Owners owners =
      dpkg_db::list_owners(upper, files::tidy(PathManager::DPKG_INFO).substr(1), entries);
  const std::string own_name = entries.empty() ? std::string() : d.package_name();

  std::size_t entry = 0;
  for (const Found& f : found) {
    const std::string host = prefix + f.rel;
    switch (f.rule) {
      case Rule::kEtcRules:
      case Rule::kInitScript:
      case Rule::kOpt:
      case Rule::kAutostart:
        self.list_files.push_back("/" + f.rel);
        break;
      case Rule::kRules:
        self.list_files.push_back(std::string(PathManager::ETC_UDEV_PATH) + "/" + f.name);
        break;
      case Rule::kPixmap:
        self.list_files.push_back(prefix + without_slash(PathManager::SCALABLE_APPS_PATH) + "/" +
                                  f.name);
        break;
      case Rule::kUserService:
        self.list_files.push_back(std::string(PathManager::ETC_USER_SYSTEM_PATH) + "/" + f.name);
        break;
      case Rule::kBiometric:
        continue;
      case Rule::kPlain:
        break;
      case Rule::kDesktopEntry: {
        const std::optional<std::string>& owner = owners.owner[entry++];
        if (owners.error) log.error("查询包信息失败: " + *owners.error);
        if (owner && *owner != own_name && !process::is_debian_package_name(*owner)) {
          log.error(fmt::format("{}/{}: 列表文件所属的包名 {} 无效, 按本包的桌面文件记录", tree,
                                f.rel, *owner));
        } else if (owner && *owner != own_name) {
          const std::string shown = tree + "/" + f.rel;
          const dpkg_db::FileText file = dpkg_db::read_in_root(tree, f.rel);
          std::string error = file.error;
          if (file.text && error.empty()) error = utf8_error(*file.text);
          if (!error.empty()) {
            log.error("Error reading desktop file " + shown + ": " + error);
            continue;
          }
          if (file.text->find("NoDisplay=true") != std::string::npos) continue;
          // Every entry of an owner is kept: a second one joins the first.
          if (!self.depends_desktop_list.contains(*owner)) {
            const std::optional<std::string> version = get_version_regex(self, *owner);
            self.depends_desktop_list[*owner].version = version;
            self.depends_list_files[*owner].version = version;
          }
          add_once(self.depends_desktop_list[*owner].files, host);
          add_once(self.depends_list_files[*owner].files, host);
          continue;
        }
        self.desktop_list.push_back(host);
        break;
      }
    }
    self.list_files.push_back(host);
  }
}

}  // namespace velm
