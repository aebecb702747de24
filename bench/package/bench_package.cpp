// The velm side of bench/package/run: one operation of Package per process, as the installer
// would run it. Exit status 0 when the operation succeeded.
//   bench-package construct DEB N    N times: extract DEB and name its container (an installer
//                                    constructs its packages in one long process)
//   bench-package pack-install DEB   build and install the virtual-package tree (fields of DEB)
//   bench-package ostree-place DEB   place the virtual-package tree (an ostree host: /sysroot)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "../common/extracted_package.h"
#include "common/package/package.h"

using velm::bench::Extracted;
using velm::bench::QuietLog;

int main(int argc, char** argv) {
  QuietLog log;
  if (argc == 4 && std::strcmp(argv[1], "construct") == 0) {
    for (int i = std::atoi(argv[3]); i > 0; --i) {
      velm::Package pkg(argv[2], log);
      if (pkg.container_name == "_" || pkg.file_list().empty()) return 1;
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "pack-install") == 0) {
    Extracted pkg(argv[2], log);
    return pkg.pack() && pkg.install() ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "ostree-place") == 0) {
    Extracted pkg(argv[2], log);
    return pkg.is_ostree() && pkg.install() ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: bench-package construct DEB N | pack-install DEB | ostree-place DEB\n");
  return 2;
}
