// One side of the record-update benchmark: N updates of one key of a record file through
// ConfigManager, each timed; prints one duration in seconds per line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json/json.h"
#include "common/utils/config_manager.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velm-bench-record-update FILE COUNT\n");
    return 2;
  }
  const std::string file = argv[1];
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    velm::ConfigManager::set_config_json(file, "counter", i);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.9f\n", took.count());
  }
  return 0;
}
