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

#include "common/package/package.h"

namespace {

class QuietLog : public velm::Logger {
 public:
  void info(std::string_view) override {}
  void error(std::string_view message) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
};

// The installer's hand-over: a package whose fields come from DEB, already extracted.
class Extracted : public velm::Package {
 public:
  Extracted(const char* deb, velm::Logger& job_log) {
    package = deb;
    log = &job_log;
  }
};

}  // namespace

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
