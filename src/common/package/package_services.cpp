// Unit files and init scripts of a package copy, copied straight to the host's service
// directories.
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "common/fs/path_text.h"
#include "common/package/package.h"

namespace velm {

void Package::services_install(const std::vector<std::string>& services_list) {
  const std::string target_path = is_ostree() ? std::string(BASE_VELM_PATH) + "/" : "/";
  for (const std::string& service : services_list) {
    const std::vector<std::string> parts = files::components(service);
    // "/", "tmp", the package's directory, then the file's path inside the package.
    if (parts.size() < 4 || parts.front() != "/" ||
        std::find(parts.begin(), parts.end(), "..") != parts.end()) {
      throw std::invalid_argument(service + " is no file of a package copy below /tmp");
    }
    const auto has = [&](const char* word) {
      return std::find(parts.begin(), parts.end(), word) != parts.end();
    };
    const char* fixed_dir = has("local") || has("opt") ? ETC_SYSTEM_PATH
                            : has("init.d")            ? ETC_INITD_PATH
                                                       : nullptr;
    if (fixed_dir != nullptr) {
      // The directory itself, so that the file lands in it under its own name.
      std::filesystem::create_directories(fixed_dir);
      copy_file(service, std::string(fixed_dir) + "/" + parts.back());
    } else {
      copy_file(service, target_path + files::join_components(parts, 3));
    }
  }
}

}  // namespace velm
