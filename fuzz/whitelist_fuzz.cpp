// The whitelist file reader, as an install reads it: the whole file, the package's entry, its
// CUPS filters and the command wrappers it asks for. Runs in the sandbox: it writes the
// whitelist file and the wrappers' directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/utils/path_manager.h"
#include "common/whitelist/whitelist.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("VELM_SANDBOX_INNER") == nullptr) {
    std::fprintf(stderr, "whitelist target: run it in tests/support/sandbox\n");
    std::exit(2);
  }
  std::filesystem::create_directories(
      std::filesystem::path(velm::PathManager::WHITELIST_FILE).parent_path());
  // The actions print a line per item; the fuzzer's own report goes to standard error.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) std::abort();
  ::close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(velm::PathManager::WHITELIST_FILE, std::ios::binary | std::ios::trunc) << bytes;
  velm::WhiteList white("demo");
  if (const auto filters = white.get_cups_white_filters(); filters && filters->is_array()) {
    for (const velm::Json& filter : *filters) (void)filter.is_string();
  }
  white.update_bin_files();
  return 0;
}
