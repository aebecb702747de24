// Paths as text: components, the directory part, and lying inside a root.
#include "common/fs/path_text.h"

#include <gtest/gtest.h>

namespace velm::files {
namespace {

using Parts = std::vector<std::string>;

TEST(PathText, Components) {
  EXPECT_EQ(components("/tmp/x/"), (Parts{"/", "tmp", "x"}));
  // Repeated slashes and "." vanish, but ".." stays, since folding it with x would be wrong if x
  // were a link.
  EXPECT_EQ(components("//tmp//./x/../y"), (Parts{"/", "tmp", "x", "..", "y"}));
  EXPECT_EQ(components("a/b"), (Parts{"a", "b"}));
  EXPECT_EQ(components(""), Parts{});
  EXPECT_EQ(tidy("//tmp//./link/"), "/tmp/link");
  EXPECT_EQ(tidy("/"), "/");
  // The end index is not included: 1 to 3 takes a and b and leaves c.
  EXPECT_EQ(join_components({"/", "a", "b", "c"}, 1, 3), "a/b");
}

// The cwd counts only for a relative path. From /root/work two ".." reach the top and further ones
// stay there, so "../../../../x" gives /x.
TEST(PathText, AbsoluteFoldsLexically) {
  const struct {
    const char* path;
    const char* cwd;
    const char* absolute;
  } cases[] = {
      {"pkg.deb", "/root/work", "/root/work/pkg.deb"},
      {"./a/../pkg.deb", "/root/work", "/root/work/pkg.deb"},
      {"../../../../x", "/root/work", "/x"},
      {"/a//b/./c/", "/ignored", "/a/b/c"},
      {"/..", "/ignored", "/"},
      {"", "/root/work/", "/root/work"},
      {".", "/", "/"},
      // A ".." after a link is folded as written, not where the link leads.
      {"link/../pkg.deb", "/srv", "/srv/pkg.deb"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute(c.path, c.cwd), c.absolute) << c.path;
}

// The cut is at the last slash, so "/a/b/" keeps its b. Slashes left at the end are dropped unless
// nothing else remains, as with "//x".
TEST(PathText, Dirname) {
  for (const auto& [path, dir] : std::vector<std::pair<std::string, std::string>>{
           {"a/b", "a"}, {"/a", "/"}, {"a", ""}, {"/a/b/", "/a/b"}, {"//x", "//"}, {"a//b", "a"}}) {
    EXPECT_EQ(dirname(path), dir) << path;
  }
}

TEST(PathText, RelativeToComparesWholeComponents) {
  EXPECT_EQ(relative_to("/opt/velm-applications/e7u1", "/opt/velm-applications/e7u1/upper/x"),
            "upper/x");
  // An empty result means the root itself, while nullopt means outside it.
  EXPECT_EQ(relative_to("/opt/velm-applications/e7u1/", "//opt/velm-applications/e7u1"), "");
  // As text e7u1x starts with e7u1, but it is a different component.
  EXPECT_EQ(relative_to("/opt/velm-applications/e7u1", "/opt/velm-applications/e7u1x/upper"),
            std::nullopt);
  EXPECT_EQ(relative_to("/tmp/p", "/tmp"), std::nullopt);
}

}  // namespace
}  // namespace velm::files
