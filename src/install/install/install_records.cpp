/*
 * Stores the outcome of an install in install.json: first the package's own record, then one for
 * each owner in depends_desktop_list, and last the shared DKMS_CONTAINER entry. The later two go
 * through update callbacks that get the stored value and hand it back where it must win. All file
 * lists come from the InstallState, so they must be filled before the call.
 */
#include <fmt/format.h>

#include "common/container/container.h"
#include "common/json/json.h"
#include "common/records/install_record.h"
#include "common/text/lines.h"
#include "common/utils/config_manager.h"
#include "common/utils/path_manager.h"
#include "common/utils/shell_utils.h"
#include "install/install/install.h"

namespace velm {

void Install::updata_config(InstallState& self, Package& d) {
  Logger& log = *self.log;
  const std::string install_json = PathManager::INSTALL_JSON;
  const std::string env_root = std::string(PathManager::PACKAGE_SAVE_PATH) + self.base_env;
  log.info("============ 配置文件更新 ============");

  // What the package's record and its owners' records share.
  records::InstallRecord common;
  common.upgrade = self.upgrade;
  common.base_env = self.base_env;
  common.path = env_root;
  common.driver = d.is_driver();
  common.dkms = d.is_dkms_driver();

  records::InstallRecord r = common;
  r.version = d.package_version();
  r.package_size = self.package_size;
  r.file = records::stored_paths(self.list_files);
  r.container_file = records::stored_paths(self.container_list_files);
  r.desktop_files = records::stored_paths(self.desktop_list);
  ConfigManager::set_config_json(install_json, d.package_name(), records::package_record(r), &log);

  for (const auto& [owner, entries] : self.depends_desktop_list) {
    records::InstallRecord o = common;
    o.version = entries.version;
    // Only version and files are set on top of the common fields; size, container files and
    // desktop files keep their defaults in an owner's record.
    o.file = records::stored_paths(entries.files);
    // Set by reference inside the callback, so the message can wait until the update has returned.
    bool kept = false;
    ConfigManager::update_config_json(
        install_json,
        [&](Json old) {
          // A package installed (or migrated) in its own right keeps its record.
          kept = records::is_full_record(old);
          return kept ? old : records::owner_record(o);
        },
        &log, ConfigManager::JsonLayout::kIndented, owner);
    if (kept) log.info(fmt::format("包{}已有安装记录, 不以依赖记录替换", owner));
  }

  log.info("============ 更新dkmsContainer ko文件============");
  // This early lookup spares running dkms when the entry exists; the null test in the callback
  // below still decides.
  if (common.dkms && records::find(std::string(records::DKMS_CONTAINER), install_json).is_null()) {
    // exec yields a command line here; the next call runs it.
    const std::string line = self.container->exec(env_root + "/merge", "dkms status");
    const auto [status, output] = ShellUtils::run_command_status_output(line);
    if (status == 0) {
      records::InstallRecord k;
      k.path = env_root;
      k.base_env = self.base_env;
      k.dkms = true;
      k.kos = records::stored_paths(text::split_newlines(output));
      // Another job may have written it meanwhile: the first one stays.
      ConfigManager::update_config_json(
          install_json,
          [&](Json old) { return old.is_null() ? records::dkms_container_record(k) : old; }, &log,
          ConfigManager::JsonLayout::kIndented, std::string(records::DKMS_CONTAINER));
    } else {
      // A failed listing does not fail the install: no entry is written, so a later dkms driver
      // finds null and tries again.
      log.info("获取的dkms列表失败");
    }
  }
  log.info("============ Resources processed ============");
}

}  // namespace velm
