// A mapped file gives the file's bytes, and nothing, as a failure, for whatever is not a readable
// regular file; an empty file maps as nothing without failing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/fs/fd.h"
#include "support/support.h"

namespace velm::files {
namespace {

namespace fs = std::filesystem;

TEST(MappedFileTest, GivesTheBytesOfARegularFileOnly) {
  test::TempDir dir;
  const std::string bytes("cache\0with\0nul\n", 15);
  std::ofstream(dir.path() / "file", std::ios::binary) << bytes;
  std::ofstream(dir.path() / "empty");
  fs::create_directory(dir.path() / "dir");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("file", dir.path() / "link");

  const struct {
    const char* name;
    std::string want;
    bool failed;
  } cases[] = {
      {"file", bytes, false}, {"link", bytes, false}, {"empty", "", false}, {"dir", "", true},
      {"missing", "", true},  {"fifo", "", true},  // and the caller is not kept waiting for a
                                                   // writer
  };
  for (const auto& c : cases) {
    const MappedFile mapped((dir.path() / c.name).c_str());
    EXPECT_EQ(mapped.bytes(), c.want) << c.name;
    EXPECT_EQ(mapped.failed(), c.failed) << c.name;
  }
}

}  // namespace
}  // namespace velm::files
