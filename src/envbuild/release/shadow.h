// Shadow: the environment whose lower layer is the host itself; it has no root to bootstrap,
// only its directory.
#pragma once

#include <optional>
#include <string>

#include "envbuild/release/base_release.h"

namespace velm {

class Shadow : public BaseRelease {
 public:
  Shadow();

  // Makes the directory with its missing parents (mode 0777 less the umask); an existing one
  // is accepted as it is. A failure (a file in the way, no permission) throws.
  void build(const std::string& release_path) const;

  std::optional<std::string> MIRRORS;  // none: nothing is fetched for it
};

}  // namespace velm
