// Where a caller's program lies inside an environment's root: found there or nowhere, never on
// the host through a link, never relative to a working directory the program does not have.
#include "run/apprun/app_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/support.h"

namespace velm::test {
namespace {

void make(const fs::path& path, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
}

TEST(FindProgram, InsideTheRootOrNowhere) {
  TempDir root("velm-apprun");
  make(root / "usr/bin/prog", fs::perms(0755));
  make(root / "usr/local/bin/prog", fs::perms(0755));
  make(root / "usr/bin/plain", fs::perms(0644));
  make(root / "usr/sbin/only-sbin", fs::perms(0755));
  fs::create_directories(root / "usr/bin/adir");
  fs::create_symlink("/usr/bin/prog", root / "usr/bin/link-in");
  // An absolute target starts again at the root: the host's /bin/sh is not what it names.
  fs::create_symlink("/bin/sh", root / "usr/bin/to-host-sh");
  fs::create_symlink("../../../../../../etc/passwd", root / "usr/bin/climb");
  const std::string path = "/usr/local/bin:/usr/bin:relative:/usr/sbin";

  struct Case {
    std::string program;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/prog", "/usr/bin/prog"},
      {"prog", "/usr/local/bin/prog"},  // PATH's order
      {"only-sbin", "/usr/sbin/only-sbin"},
      {"link-in", "/usr/bin/link-in"},
      {"/usr/bin/plain", std::nullopt},  // not executable
      {"plain", std::nullopt},
      {"/usr/bin/adir", std::nullopt},  // a directory
      {"/usr/bin/missing", std::nullopt},
      {"missing", std::nullopt},
      {"usr/bin/prog", std::nullopt},  // relative to a working directory
      {"./prog", std::nullopt},
      {"to-host-sh", std::nullopt},  // the root has no /bin/sh
      {"/usr/bin/climb", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apprun::find_program(root.path().string(), c.program, path), c.found)
        << "'" << c.program << "'";
  }
  EXPECT_EQ(apprun::find_program((root / "nothing").string(), "prog", path), std::nullopt);
}

}  // namespace
}  // namespace velm::test
