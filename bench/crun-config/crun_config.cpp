// One side of the crun-config benchmark: N builds of one run's OCI configuration by one Crun
// object, each written where a run reads it (root's unnamed file) and timed; prints one duration
// in seconds per line. With a third argument, the last build's document is copied there, for the
// raw side to rewrite.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/container/crun.h"

namespace {

// The records of a build cost what the job's log costs; the configuration is what is measured.
class Discard : public velm::Logger {
 public:
  void info(std::string_view) override {}
  void error(std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: velm-bench-crun-config BUNDLE COUNT [COPY]\n");
    return 2;
  }
  const std::string bundle = argv[1];
  const int count = std::atoi(argv[2]);
  Discard log;
  velm::Crun crun("e7", log);
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    crun.build_config_json(bundle, "/usr/bin/true " + std::to_string(i),
                           {.white_container_name = "hello"});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.9f\n", took.count());
  }
  if (argc == 4) {
    std::filesystem::copy_file(crun.config_path(bundle), argv[3],
                               std::filesystem::copy_options::overwrite_existing);
  }
  return 0;
}
