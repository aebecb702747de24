// The host application list's bytes against python3's json.dumps(indent=2, ensure_ascii=False).
#include <gtest/gtest.h>

#include "install/install/install.h"
#include "support/support.h"

namespace velm::test {
namespace {

using Strings = std::vector<std::string>;

// Compares Install::host_browser_list with a live Python run instead of stored text. Each case
// becomes a directory with one file per entry, Python prints one document per directory, and the
// C++ result is checked against the matching slice. Slices are matched by position, so
// directories, arguments and comparisons must all keep the order of the case table.
TEST(HostBrowserList, BytesOfPython) {
  struct Case {
    const char* name;
    Strings apps, lumeo;
  } cases[] = {
      {"one of each", {"/usr/bin/a"}, {"/opt/lumeo/share/applications/b.desktop"}},
      {"lumeo only", {}, {"/opt/lumeo/share/applications/b.desktop"}},
      {"duplicates stay", {"/usr/bin/a", "/usr/bin/a"}, {"/usr/bin/a"}},
      {"not ASCII", {"/usr/bin/浏览器", "/opt/é"}, {"/opt/lumeo/share/applications/网页.desktop"}},
      {"quotes, backslashes, controls", {"/usr/bin/a\"b\\c", "/x\ty\n\x01\x7f"}, {}},
  };
  // Each case's entries as files <case>/<index>; python3 dumps every case in one run.
  TempDir dir("velm-browser-list");
  std::string args;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    Strings all = cases[k].apps;
    all.insert(all.end(), cases[k].lumeo.begin(), cases[k].lumeo.end());
    const fs::path case_dir = dir / std::to_string(k);
    fs::create_directories(case_dir);
    // The index is the file name because Python sorts the names as integers: 10 then follows 9,
    // where text order would put it after 1.
    for (std::size_t i = 0; i < all.size(); ++i) write_file(case_dir / std::to_string(i), all[i]);
    args += case_dir.string() + " ";
  }
  const std::string out =
      python(dir,
             "import json, os, sys\n"
             "for d in sys.argv[1:]:\n"
             "    names = sorted(os.listdir(d), key=int)\n"
             "    items = [open(os.path.join(d, n), encoding='utf-8').read() for n in names]\n"
             "    sys.stdout.write(json.dumps(items, indent=2, ensure_ascii=False) + '\\0')\n",
             args);
  std::size_t at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // NUL can end each document because JSON escapes control characters, while the indented text
    // itself holds real newlines.
    const std::size_t end = out.find('\0', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(Install::host_browser_list(c.apps, c.lumeo), out.substr(at, end - at));
    at = end + 1;
  }
}

}  // namespace
}  // namespace velm::test
