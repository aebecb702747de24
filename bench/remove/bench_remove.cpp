// The removal benchmark's set-up, run in the sandbox: the "shadow" environment assembled as an
// install into it assembles it, and the raw side's two crun bundles over its merged root (one
// installs the application, one purges it), written by the crun back-end itself so both sides
// run the same configuration.
//
//   bench-remove setup WORK APP.deb
#include <filesystem>
#include <iostream>
#include <string>

#include "common/container/container.h"
#include "common/container/crun.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/process/shell_quote.h"
#include "common/utils/config_manager.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "setup") {
    std::cerr << "usage: bench-remove setup WORK APP.deb\n";
    return 2;
  }
  const fs::path work = argv[2];
  const std::string deb = argv[3];
  try {
    fs::create_directories("/var/velm-shadow");
    velm::ConfigManager::set_config_json(velm::PathManager::RELEASE_JSON, "shadow",
                                         velm::Json("/var/velm-shadow"));
    velm::ConfigManager::write_config_json(velm::PathManager::VELM_JSON,
                                           velm::Json{{"container", "crun"}});
    velm::Log log((work / "setup.log").string());
    velm::Container job("shadow", log, false, true);
    velm::Container& crun = job.run_backend();
    crun.create_container("/var/velm-shadow", "bench");
    const std::string merge = std::string(velm::PathManager::PACKAGE_SAVE_PATH) + "shadow/merge";
    auto* backend = dynamic_cast<velm::Crun*>(&crun);
    if (!backend) throw std::runtime_error("the run back-end is not crun");
    // Root's configuration is an unnamed file that the back-end holds until its next build.
    const auto bundle = [&](const std::string& name, const std::string& cmd) {
      crun.exec(merge, cmd);
      fs::create_directories(work / name);
      fs::copy_file(backend->config_path(merge), work / name / "config.json",
                    fs::copy_options::overwrite_existing);
    };
    bundle("install", "dpkg -i " + velm::process::shell_quote(deb));
    bundle("purge",
           "SYSTEMCTL_FORCE_BUS=1 SYSTEMD_IGNORE_CHROOT=1 DPKG_REMOVE_VELM=true dpkg --purge "
           "--force-all benchrm");
  } catch (const std::exception& e) {
    std::cerr << "bench-remove: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
