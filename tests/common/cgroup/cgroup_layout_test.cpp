/*
 * Checks how a cgroup mount layout is recognised and which way of starting crun follows from it,
 * without needing real mounts. A Tree becomes real directories in a temporary place plus a map
 * from path to file-system number, and probe() asks a lambda over that map instead of the kernel.
 * The Facts it returns then go to decide(), describe() and CrunStart::decide(). The last test
 * drops the fake and asks CrunStart::host(), so it can only check that the answer agrees with
 * itself, whatever the machine.
 */
#include "common/cgroup/cgroup_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/cgroup/crun_start.h"
#include "support/support.h"

namespace velm::cgroups {
namespace {

namespace fs = std::filesystem;

// A fake /sys/fs/cgroup: directories with the file-system type each mount would have.
struct Tree {
  std::string root_type;        // "tmpfs", "cgroup2", "ext4" or "" (missing)
  std::vector<std::string> v1;  // v1 hierarchies below the root
  std::string unified;          // "cgroup2", "tmpfs" or "" (none)
  std::string controllers;      // unified's cgroup.controllers
};

// A name not listed here, "ext4" included, falls through to the last number, so a misspelt type in
// a row would count as an ordinary disk file system.
long magic(const std::string& type) {
  if (type == "tmpfs") return kTmpfsMagic;
  if (type == "cgroup2") return kCgroup2Magic;
  if (type == "cgroup") return kCgroupMagic;
  return 0xef53;  // ext4
}

Facts probe_tree(const test::TempDir& dir, const Tree& tree) {
  const std::string root = dir.path().string() + "/cgroup";
  std::map<std::string, long> types;
  fs::create_directories(root);
  if (!tree.root_type.empty()) types[root] = magic(tree.root_type);
  for (const auto& name : tree.v1) {
    fs::create_directories(root + "/" + name);
    types[root + "/" + name] = kCgroupMagic;
  }
  // Directories that are no mount: what systemd leaves for a controller it did not mount.
  fs::create_directories(root + "/hugetlb");
  // The controllers file is written whatever type unified has. The row with a tmpfs there relies
  // on this: a file naming hugetlb must not turn a legacy layout into a hybrid one.
  if (!tree.unified.empty()) {
    fs::create_directories(root + "/unified");
    types[root + "/unified"] = magic(tree.unified);
    std::ofstream(root + "/unified/cgroup.controllers") << tree.controllers;
  }
  // The lambda gives a listed path its own type, an unlisted directory such as hugetlb the tmpfs
  // around it, and an absent path no answer. It borrows the local map, so it is good only until
  // this function returns.
  return probe(root, [&](const std::string& path) -> std::optional<long> {
    const auto found = types.find(path);
    if (found != types.end()) return found->second;
    if (fs::exists(path)) return magic("tmpfs");
    return std::nullopt;
  });
}

TEST(CgroupLayout, EveryLayoutADebianHostCanHave) {
  const std::vector<std::string> controllers = {"cpu", "cpuacct", "memory", "pids", "systemd"};
  // A row's launcher is true only for a hybrid with controllers on v2, and usable is false only
  // for kNone. The text in what is printed when a check fails, to tell the rows apart.
  struct Row {
    const char* what;
    Tree tree;
    Layout layout;
    bool launcher;
    bool usable;
  } rows[] = {
      {"unified v2", {"cgroup2", {}, "", ""}, Layout::kUnified, false, true},
      {"legacy v1", {"tmpfs", controllers, "", ""}, Layout::kLegacy, false, true},
      {"systemd's hybrid, empty unified",
       {"tmpfs", controllers, "cgroup2", "\n"},
       Layout::kHybrid,
       false,
       true},
      {"hybrid with hugetlb on v2",
       {"tmpfs", controllers, "cgroup2", "hugetlb\n"},
       Layout::kHybridWithControllers,
       true,
       true},
      {"hybrid with two on v2",
       {"tmpfs", controllers, "cgroup2", "hugetlb  misc\n"},
       Layout::kHybridWithControllers,
       true,
       true},
      {"a tmpfs at unified is no cgroup2",
       {"tmpfs", controllers, "tmpfs", "hugetlb"},
       Layout::kLegacy,
       false,
       true},
      {"empty tmpfs", {"tmpfs", {}, "", ""}, Layout::kNone, false, false},
      {"only a unified cgroup2 under a tmpfs",
       {"tmpfs", {}, "cgroup2", ""},
       Layout::kNone,
       false,
       false},
      {"nothing mounted", {"ext4", {}, "", ""}, Layout::kNone, false, false},
      {"missing", {"", {}, "", ""}, Layout::kNone, false, false},
  };
  for (const auto& row : rows) {
    // A new directory for each row matters, because the lambda also answers for directories that
    // merely exist: those of an earlier row would be seen in the next.
    test::TempDir dir;
    const Facts facts = probe_tree(dir, row.tree);
    EXPECT_EQ(decide(facts), row.layout) << row.what;
    const CrunStart start = CrunStart::decide(facts, true);
    EXPECT_EQ(start.program == CrunStart::LAUNCHER, row.launcher) << row.what;
    EXPECT_EQ(start.usable, row.usable) << row.what;
    EXPECT_EQ(start.problem.empty(), row.usable) << row.what;
  }
}

TEST(CgroupLayout, ControllersAreNamedAndTheFixIsGiven) {
  test::TempDir dir;
  const Facts facts = probe_tree(dir, {"tmpfs", {"memory"}, "cgroup2", "hugetlb\n"});
  // The file holds "hugetlb\n", so this also checks that the line end is dropped before the name
  // goes into a message.
  EXPECT_EQ(facts.unified_controllers, "hugetlb");
  EXPECT_NE(describe(decide(facts), facts).find("(hugetlb)"), std::string::npos);

  // Without the right to make a mount namespace no way works, and the message says so.
  const CrunStart start = CrunStart::decide(facts, false);
  EXPECT_FALSE(start.usable);
  EXPECT_NE(start.problem.find("hugetlb"), std::string::npos);
  EXPECT_NE(start.problem.find("cgroup v2"), std::string::npos);

  // A second directory is needed, since the first already holds memory and unified and this tree
  // must have neither.
  test::TempDir none;
  const CrunStart refused = CrunStart::decide(probe_tree(none, {"tmpfs", {}, "", ""}), true);
  EXPECT_NE(refused.problem.find("no cgroup hierarchy mounted below"), std::string::npos);
  EXPECT_NE(refused.problem.find("mount cgroup2"), std::string::npos);
}

TEST(CgroupLayout, TheHostsOwnLayoutIsOneThatWorksOrSaysWhy) {
  const CrunStart& host = CrunStart::host();
  EXPECT_EQ(host.usable, host.problem.empty());
  EXPECT_EQ(&host, &CrunStart::host());  // decided once
  // The two words given come back as three, with the program chosen for this host in front. The
  // size is asserted first because argv[0] is read next.
  const auto argv = CrunStart::command({"list", "-q"});
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], host.program);
}

}  // namespace
}  // namespace velm::cgroups
