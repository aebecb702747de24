// Directories only root may enter: made so, tightened when an older release left them open, and
// never through a link or over a file at their name.
#include "common/fs/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <system_error>

#include "support/support.h"

namespace velm::test {
namespace {

struct Mode {
  unsigned mode;
  uid_t uid;
  gid_t gid;
  friend bool operator==(const Mode&, const Mode&) = default;
};

std::ostream& operator<<(std::ostream& out, const Mode& m) {
  // The switch back to decimal keeps the ids, and whatever is printed later, out of octal.
  return out << std::oct << m.mode << std::dec << " " << m.uid << ":" << m.gid;
}

Mode mode_of(const fs::path& p) {
  struct stat st {};
  // lstat describes a link itself, so a link at p could not pass for the directory it names.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask drops the file type but keeps setuid, setgid and sticky, so a setgid bit left over
  // from 02777 would show against 0700.
  return {st.st_mode & 07777u, st.st_uid, st.st_gid};
}

TEST(PrivateDir, MadeOrTightenedOrRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives directories to root";
  TempDir tmp("velm-private");
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> before;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"missing, with missing parents", [](const fs::path&) {}, false},
      {"an older release's 0755",
       [](const fs::path& p) {
         fs::create_directories(p);
         // Set explicitly, because the mode create_directories gives depends on the umask.
         fs::permissions(p, fs::perms(0755));
       },
       false},
      {"a user's, world-writable and setgid",
       [](const fs::path& p) {
         fs::create_directories(p);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(p.c_str(), 02777), 0);
       },
       false},
      {"a link to a directory",
       [&tmp](const fs::path& p) {
         fs::create_directories(tmp / "elsewhere");
         fs::create_directories(p.parent_path());
         fs::create_symlink(tmp / "elsewhere", p);
       },
       true},
      {"a file",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         write_file(p, "x");
       },
       true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own numbered subtree, 0/a/b/env for the first, so none finds what another
    // left at p, and the first row lacks even the parents.
    const fs::path p = tmp / std::to_string(n++) / "a/b/env";
    row.before(p);
    if (row.refused) {
      EXPECT_THROW(files::make_private_dir(p.string()), std::system_error);
      // After a refusal p is still the link or the file, so there is no directory mode to compare.
      continue;
    }
    files::make_private_dir(p.string());
    EXPECT_EQ(mode_of(p), (Mode{0700, 0, 0}));
    // Again: nothing to change, no failure.
    files::make_private_dir(p.string());
    EXPECT_EQ(mode_of(p), (Mode{0700, 0, 0}));
  }
  // What a link named stays as it was.
  EXPECT_EQ(mode_of(tmp / "elsewhere").mode, 0755u);
}

}  // namespace
}  // namespace velm::test
