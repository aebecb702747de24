// The host application list's bytes against python3's json.dumps(indent=2, ensure_ascii=False).
#include <gtest/gtest.h>

#include "install/install/install.h"
#include "support/support.h"

namespace velm::test {
namespace {

using Strings = std::vector<std::string>;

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
  TempDir dir("velm-browser-list");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Strings all = c.apps;
    all.insert(all.end(), c.lumeo.begin(), c.lumeo.end());
    std::string args;
    for (std::size_t i = 0; i < all.size(); ++i) {
      write_file(dir / std::to_string(i), all[i]);
      args += (dir / std::to_string(i)).string() + " ";
    }
    const std::string expected =
        python(dir,
               "import json, sys\n"
               "items = [open(f, encoding='utf-8').read() for f in sys.argv[1:]]\n"
               "sys.stdout.write(json.dumps(items, indent=2, ensure_ascii=False))\n",
               args);
    EXPECT_EQ(Install::host_browser_list(c.apps, c.lumeo), expected);
  }
}

}  // namespace
}  // namespace velm::test
