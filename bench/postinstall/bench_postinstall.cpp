// The velm side of bench/postinstall/run: the post-install fix-ups of a DKMS package in "shadow"
// on an ostree host, one per process as the installer runs them. Exit status 0 when it succeeded.
//   bench-postinstall setup BASE DEB   assembles "shadow" over BASE and installs DEB into it
//   bench-postinstall run DEB          the fix-ups of DEB, already extracted into /tmp/<name>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "../common/extracted_package.h"
#include "common/container/container.h"
#include "common/package/dkms_package.h"
#include "common/process/shell_quote.h"
#include "common/utils/shell_utils.h"
#include "install/install/install.h"

using velm::bench::Extracted;
using velm::bench::QuietLog;

int main(int argc, char** argv) {
  using velm::Install;
  QuietLog log;
  const bool setup = argc == 4 && std::strcmp(argv[1], "setup") == 0;
  if (!setup && (argc != 3 || std::strcmp(argv[1], "run") != 0)) {
    std::fprintf(stderr, "usage: bench-postinstall setup BASE DEB | run DEB\n");
    return 2;
  }
  try {
    velm::Container job("shadow", log, false, true);
    velm::Container& backend = job.run_backend();
    const std::string merge = std::string(velm::PathManager::PACKAGE_SAVE_PATH) + "shadow/merge";
    if (setup) {
      backend.create_container(argv[2], velm::DkmsPackage::CONTAINER_NAME);
      // dpkg inside the environment, on a terminal as root's crun runs want.
      const std::string line = backend.exec(merge, std::string("dpkg -i ") + argv[3]);
      const auto [status, out] = velm::ShellUtils::run_command_status_output(
          "script -q -e -c " + velm::process::shell_quote(line) + " /dev/null </dev/null");
      if (status != 0) std::fprintf(stderr, "%s\n", out.c_str());
      return status == 0 ? 0 : 1;
    }
    Extracted d(argv[2], log);
    d.container_name = velm::DkmsPackage::CONTAINER_NAME;
    velm::InstallState s;
    s.log = &log;
    s.base_env = "shadow";
    s.container = &backend;
    s.package_size = "20";
    Install::postinstall(s, "/tmp/" + d.package_name(), d, merge);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
