#include "envbuild/release/shadow.h"

#include <filesystem>

namespace velm {

Shadow::Shadow() { config_file_path = "/etc/velm/base/shadow"; }

void Shadow::build(const std::string& release_path) const {
  std::filesystem::create_directories(release_path);
}

}  // namespace velm
