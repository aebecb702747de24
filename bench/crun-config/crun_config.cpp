// One side of the crun-config benchmark: N builds of one run's OCI configuration by one Crun
// object, each written to BUNDLE/config.json and timed; prints one duration in seconds per line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: velm-bench-crun-config BUNDLE COUNT\n");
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
  return 0;
}
