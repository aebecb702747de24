#include "envbuild/release/shadow.h"

#include "common/fs/private_dir.h"

namespace velm {

Shadow::Shadow() { config_file_path = "/etc/velm/base/shadow"; }

void Shadow::build(const std::string& release_path) const {
  // Stands for the host's own root: empty, and nobody else's to enter.
  files::make_private_dir(release_path);
}

}  // namespace velm
