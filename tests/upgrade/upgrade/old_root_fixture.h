// An old root as an in-place upgrade leaves it: fixture packages installed into it by the real
// dpkg (its own database, file lists and status), and the revision manager's two lists.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/deb_fixture.h"
#include "support/support.h"

namespace velm::test {

// Makes `root` with an empty dpkg database and installs `packages` into it with dpkg --root
// (no maintainer scripts, so nothing runs chrooted). `apps` and `compat` become the lists.
inline void make_old_root(const fs::path& root, const std::vector<DebSpec>& packages,
                          const std::string& apps, const std::string& compat) {
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers",
                        "var/cache/orvet-revision-manager"}) {
    fs::create_directories(root / d);
  }
  write_file(root / "var/lib/dpkg/status", "");
  const fs::path debs = root.parent_path() / (".debs-" + root.filename().string());
  fs::create_directories(debs);
  for (const DebSpec& spec : packages) {
    const auto [status, out] =
        run({"dpkg", "--root=" + root.string(), "-i", build_deb(spec, debs).string()});
    ASSERT_EQ(status, 0) << out;
  }
  fs::remove_all(debs);
  write_file(root / "var/cache/orvet-revision-manager/package-desktop.info", apps);
  write_file(root / "var/cache/orvet-revision-manager/compat-desktops", compat);
}

}  // namespace velm::test
