// The environment file inventory: walk order against python3's os.walk on the same tree, and the
// names that give no entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "install/install/install.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// The call is given only the tree and this merge path, without a final slash. The two prefixes
// below have one, since the tests append relative names to them directly.
constexpr const char* kMerge = "/opt/velm-applications/e7u1/merge";
constexpr const char* kUpper = "/opt/velm-applications/e7u1/upper/";
constexpr const char* kMerged = "/opt/velm-applications/e7u1/merge/";

// Starts from a new state each time, so the result holds only what this one walk added.
Strings inventory(const fs::path& tree, const OwnerMap& owners = {}) {
  InstallState state;
  state.depends_desktop_list = owners;
  Install::update_container_list_files(state, tree.string(), kMerge);
  return state.container_list_files;
}

// Turns each pair of hex digits into one byte: "6aff" becomes 'j' and the byte 0xFF. A single
// digit left at the end is ignored.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Inventory, WalksInTheOrderOfPythonsTopDownWalk) {
  test::TempDir dir;
  const fs::path tree = dir / "tool";
  // Two of these eleven names end in .bak and are left out. b.bak.1 stays, because only the very
  // end of a name counts.
  for (const char* f : {"README", "usr/bin/tool", "usr/bin/tool.bak", "usr/share/doc/tool/a",
                        "usr/share/doc/tool/b.bak.1", "usr/share/doc/tool/deep/er/c", "etc/x.bak",
                        "opt/tool/lib/z", "opt/tool/lib/y", "opt/tool/lib/x", "usr/lib/q"}) {
    test::write_file(tree / f, f);
  }
  test::write_file(tree / "caf\xE9/line\nbreak", "non-UTF-8 and a line feed in names");
  fs::create_directories(tree / "usr/share/empty");
  fs::create_symlink("share/doc", tree / "usr/doclink");         // a directory: not walked
  fs::create_symlink("bin/tool", tree / "usr/toollink");         // a file
  fs::create_symlink("/nowhere/at/all", tree / "usr/dangling");  // a file
  ASSERT_EQ(::mkfifo((tree / "usr/fifo").c_str(), 0600), 0);     // a file too

  // The names are printed as hex because one of them contains a line feed and a byte that is not
  // UTF-8, and neither would survive as a plain line of text.
  const std::string walk =
      test::python(dir,
                   "import os, sys\n"
                   "top = os.fsencode(sys.argv[1])\n"
                   "for d, dirs, files in os.walk(top):\n"
                   "    for f in files:\n"
                   "        print(os.path.relpath(os.path.join(d, f), top).hex())\n",
                   tree.string());
  Strings expected;
  // Relies on print ending every line, the last one too, with a line feed: j must be a real
  // position for j + 1 to move forward.
  for (std::size_t i = 0, j; i < walk.size(); i = j + 1) {
    j = walk.find('\n', i);
    const std::string rel = unhex(std::string_view(walk).substr(i, j - i));
    if (rel.ends_with(".bak")) continue;
    // Each file gives two entries in a row, the upper path first and then the merge path.
    expected.push_back(kUpper + rel);
    expected.push_back(kMerged + rel);
  }
  // Nine of the eleven plain files remain, and the caf\xE9 file, toollink, dangling and the fifo
  // make 13. The fixed count stops a failed or cut-off python run from passing as a short list.
  ASSERT_EQ(expected.size(), 2u * 13) << walk;
  // Compared unsorted, since the order is what is tested: both walks read the same directories and
  // must agree.
  EXPECT_EQ(inventory(tree), expected);
}

TEST(Inventory, NamesThatGiveNoEntries) {
  test::TempDir dir;
  const fs::path tree = dir / "tool";
  test::write_file(tree / "usr/share/applications/tool.desktop", "[Desktop Entry]\n");
  test::write_file(tree / "usr/share/applications/other.desktop", "[Desktop Entry]\n");
  test::write_file(tree / "usr/share/tool/config.bak", "");
  test::write_file(tree / "usr/share/tool/tool.desktop.in", "");
  OwnerMap owners;
  // This path lies in another directory than the tree's tool.desktop, so comparing whole paths
  // would not leave that file out.
  owners["tool-data"] = {"1.0", {"/usr/share/elsewhere/tool.desktop"}};
  owners["tool-extra"] = {std::nullopt, {"/x.bak"}};
  std::vector<std::string> got = inventory(tree, owners);
  // Directory order depends on the file system, so the entries are sorted before the comparison,
  // which puts merge ahead of upper.
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre(std::string(kMerged) + "usr/share/applications/other.desktop",
                               std::string(kMerged) + "usr/share/tool/tool.desktop.in",
                               std::string(kUpper) + "usr/share/applications/other.desktop",
                               std::string(kUpper) + "usr/share/tool/tool.desktop.in"));
}

TEST(Inventory, TreesWithNothingToList) {
  test::TempDir dir;
  // A tree that does not exist gives an empty list and does not throw.
  EXPECT_THAT(inventory(dir / "missing"), IsEmpty());
  fs::create_directories(dir / "dirs-only/usr/share/doc");
  EXPECT_THAT(inventory(dir / "dirs-only"), IsEmpty());
  // What the list already holds stays; entries are appended.
  InstallState state;
  state.container_list_files = {"earlier"};
  test::write_file(dir / "one/README", "");
  Install::update_container_list_files(state, (dir / "one").string(), kMerge);
  EXPECT_THAT(state.container_list_files, ElementsAre("earlier", std::string(kUpper) + "README",
                                                      std::string(kMerged) + "README"));
}

}  // namespace
}  // namespace velm
