// The velm side of bench/resource/run, one export per process as the installer runs it on a
// package already extracted into /tmp/<name>. Exit status 0 when it succeeded.
//   bench-resource export DEB     the whole export: handlers, host-side package, refreshes
//   bench-resource handlers DEB   the nine handlers alone, into the virtual-package tree
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "../common/extracted_package.h"
#include "common/json/json.h"
#include "install/install/install.h"
#include "resource/resource.h"

using velm::bench::Extracted;
using velm::bench::QuietLog;

int main(int argc, char** argv) {
  using velm::Install;
  QuietLog log;
  if (argc != 3 || (std::strcmp(argv[1], "export") != 0 && std::strcmp(argv[1], "handlers") != 0)) {
    std::fprintf(stderr, "usage: bench-resource export DEB | handlers DEB\n");
    return 2;
  }
  try {
    Extracted d(argv[2], log);
    velm::InstallState s;
    s.log = &log;
    s.base_env = "e7u1";
    const std::string unpack = "/tmp/" + d.package_name();
    if (std::strcmp(argv[1], "export") == 0) {
      Install::resource_manager(s, velm::Json(nullptr), d, unpack);
      Install::refresh_host_databases(s);  // a batch of one ends here
      return 0;
    }
    velm::resource::Resource::set_package_data_for_all_children(velm::Json(nullptr), log);
    Install::exec_postinstall(s, d, unpack);
    Install::icon_postinstall(s, d, unpack);
    Install::mime_postinstall(s, d, unpack);
    Install::service_postinstall(s, d, unpack);
    Install::udev_postinstall(s, d, unpack);
    Install::desktop_postinstall(s, d, unpack);
    Install::dbus_postinstall(s, d, unpack);
    Install::polkit_postinstall(s, d, unpack);
    Install::biometric_postinstall(s, d, unpack);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
