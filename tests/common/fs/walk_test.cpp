// Top-down walks: visiting order, links listed but not entered and judged inside the root,
// pruning by the visitor, and what a walk of a missing place gives.
#include "common/fs/walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/support.h"

namespace velm::files {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// The visits of a walk, one line per directory: "rel: d1 d2 | o1 o2", names sorted within each
// group (listing order belongs to the file system).
Strings visits(const fs::path& root, const std::string& start = "") {
  Strings out;
  walk_top_down(root.string(), start, [&](WalkDir& dir) {
    Strings d = dir.dirs, o = dir.others;
    std::sort(d.begin(), d.end());
    std::sort(o.begin(), o.end());
    std::string line = dir.rel + ":";
    for (const auto& n : d) line += " " + n;
    line += " |";
    for (const auto& n : o) line += " " + n;
    out.push_back(line);
    std::sort(dir.dirs.begin(), dir.dirs.end());  // a fixed order to check depth first
    return true;
  });
  return out;
}

TEST(WalkTest, VisitsTopDownDepthFirst) {
  test::TempDir dir;
  test::write_file(dir / "usr/bin/x", "x");
  test::write_file(dir / "usr/share/doc/a", "a");
  test::write_file(dir / "top", "t");
  fs::create_directories(dir / "empty");
  EXPECT_THAT(visits(dir.path()),
              ElementsAre(": empty usr | top", "empty: |", "usr: bin share |", "usr/bin: | x",
                          "usr/share: doc |", "usr/share/doc: | a"));
}

TEST(WalkTest, LinksAreListedNotEntered) {
  test::TempDir dir;
  test::write_file(dir / "real/f", "f");
  test::write_file(dir / "outside/secret", "s");
  fs::create_directories(dir / "root/etc");
  fs::create_symlink("../real", dir / "root/dirlink");  // climbs out: taken inside the root
  fs::create_symlink("/etc", dir / "root/abslink");     // the root's etc, not the host's
  fs::create_symlink("/nowhere", dir / "root/dangling");
  fs::create_symlink("etc", dir / "root/rel");
  fs::create_symlink((dir / "outside").string(), dir / "root/hostdir");  // no such place inside
  EXPECT_THAT(visits(dir / "root"),
              ElementsAre(": abslink etc rel | dangling dirlink hostdir", "etc: |"));
}

TEST(WalkTest, VisitorPrunesAndStops) {
  test::TempDir dir;
  test::write_file(dir / ".hidden/x", "x");
  test::write_file(dir / "shown/y", "y");
  test::write_file(dir / "shown/deeper/z", "z");
  Strings rels;
  walk_top_down(dir.path().string(), "", [&](WalkDir& d) {
    rels.push_back(d.rel);
    std::erase_if(d.dirs, [](const std::string& n) { return n.starts_with("."); });
    return true;
  });
  EXPECT_THAT(rels, ElementsAre("", "shown", "shown/deeper"));

  rels.clear();
  walk_top_down(dir.path().string(), "", [&](WalkDir& d) {
    rels.push_back(d.rel);
    return false;
  });
  EXPECT_THAT(rels, ElementsAre(""));
}

TEST(WalkTest, StartBelowTheRootAndPlacesWithNothingToVisit) {
  test::TempDir dir;
  test::write_file(dir / "usr/lib/drv/vendor/libx.so", "x");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink("/usr/lib", dir / "elsewhere/lib");
  EXPECT_THAT(visits(dir.path(), "usr/lib/drv"), ElementsAre(": vendor |", "vendor: | libx.so"));
  // A start reached through an absolute link stays inside the root.
  EXPECT_THAT(visits(dir.path(), "elsewhere/lib/drv"),
              ElementsAre(": vendor |", "vendor: | libx.so"));
  EXPECT_THAT(visits(dir.path(), "missing"), IsEmpty());
  EXPECT_THAT(visits(dir / "missing"), IsEmpty());
  EXPECT_THAT(visits(dir / "usr/lib/drv/vendor/libx.so"), IsEmpty());
}

}  // namespace
}  // namespace velm::files
