// The message form of a failed file operation, against python3's own for the same failure.
#include "common/text/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/support.h"

namespace velm::text {
namespace {

// The error numbers are handed to both sides directly, so no file operation has to fail and the
// paths need not exist.
TEST(OsError, MatchesPythonsMessage) {
  struct Row {
    int err;
    std::string path;
  };
  // The last two paths test the quoting: python3's repr puts a path with an apostrophe in double
  // quotes and writes a tab as \t.
  const std::vector<Row> rows = {
      {ENOENT, "/opt/velm-applications/e7/upper/var/lib/dpkg/status"},
      {EACCES, "/root/x"},
      {EISDIR, "/tmp"},
      {ENOTDIR, "/etc/passwd/x"},
      {ENOENT, "/it's"},
      {ENOENT, "/tab\there"},
  };
  test::TempDir dir;
  std::string args;
  for (const Row& r : rows) args += std::to_string(r.err) + " ";
  // One path per line, so a path in the table must not hold a line feed. The empty piece after the
  // last one is dropped by zip, which stops with the error numbers.
  test::write_file(dir / "paths", [&] {
    std::string all;
    for (const Row& r : rows) all += r.path + '\n';
    return all;
  }());
  const std::string out = test::python(dir,
                                       "import os, sys\n"
                                       "paths = open(sys.argv[1]).read().split('\\n')\n"
                                       "for e, p in zip(sys.argv[2:], paths):\n"
                                       "    print(str(OSError(int(e), os.strerror(int(e)), p)))\n",
                                       (dir / "paths").string() + " " + args);
  std::string ours;
  for (const Row& r : rows) ours += os_error(r.err, r.path) + "\n";
  EXPECT_EQ(ours, out);
}

}  // namespace
}  // namespace velm::text
