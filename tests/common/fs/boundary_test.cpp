// Paths inside a root, at their boundaries: links of every kind at every component, ".." after
// a link, prefixes that are no parents, mounts inside a tree, trees deeper than any descriptor
// limit, and names no shell would like. Each row plants a tree, acts, and checks that nothing
// outside the tree was touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <sstream>

#include "common/fs/fd.h"
#include "common/fs/in_root.h"
#include "common/fs/path_text.h"
#include "common/fs/remove_tree.h"
#include "common/utils/host_message.h"
#include "common/utils/shell_utils.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using files::Fd;
using files::Links;
using test::read_file;
using test::write_file;

const std::string kTop = "/tmp/b";
const std::string kRoot = kTop + "/root";        // the tree the rows work in
const std::string kOutside = kTop + "/outside";  // what must stay as it is
const std::string kEnv = "/opt/velm-applications/e7b";

Fd open_dir(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A chain of `depth` directories "d" below `top`, with a file at the bottom, made without ever
// holding more than two descriptors.
void plant_deep(const std::string& top, int depth) {
  fs::create_directories(top);
  Fd dir = open_dir(top);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0) << i;
    dir = Fd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir) << i;
  }
  Fd file(::openat(dir.get(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
}

// The restore with its answers on standard input and its lines captured.
std::vector<std::string> restore(const std::string& env, const std::vector<std::string>& paths,
                                 const std::string& answers) {
  std::istringstream in(answers);
  std::streambuf* saved = std::cin.rdbuf(in.rdbuf());
  ::testing::internal::CaptureStdout();
  std::vector<std::string> result = HostMessage::restore_apply(env, paths);
  ::testing::internal::GetCapturedStdout();
  std::cin.rdbuf(saved);
  return result;
}

class Boundary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::in_sandbox());
    ASSERT_EQ(::geteuid(), 0u);
    ::getrlimit(RLIMIT_NOFILE, &saved_limit_);
    write_file(kOutside + "/keep", "keep");
    write_file(kOutside + "/sub/deeper", "deeper");
    write_file(kRoot + "/etc/hosts", "tree hosts");
    write_file(kRoot + "/etc/sub/file", "tree file");
    fs::create_directories(kEnv + "/upper");
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_NOFILE, &saved_limit_);
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    // Deep trees are beyond fs::remove_all; the tree removal itself clears them.
    for (const std::string& dir :
         {kTop, std::string("/velm-top"), kEnv, std::string("/opt/velm-applications/e7link")}) {
      Fd parent = open_dir(files::dirname(dir));
      if (parent) files::remove_tree(parent.get(), fs::path(dir).filename());
    }
  }
  void bind(const std::string& from, const std::string& to) {
    ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to;
    mounts_.push_back(to);
  }
  static void limit_descriptors(rlim_t n) {
    struct rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = n;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  static bool outside_intact() {
    return read_file(kOutside + "/keep") == "keep" &&
           read_file(kOutside + "/sub/deeper") == "deeper";
  }

  struct rlimit saved_limit_ {};
  std::vector<std::string> mounts_;
};

// What open_in_root makes of `rel`: the content of the file it reaches, or the error's name.
std::string opened(const std::string& rel, Links links) {
  Fd root = open_dir(kRoot);
  Fd fd = files::open_in_root(root.get(), rel, O_RDONLY, links);
  if (!fd)
    return errno == ELOOP    ? "ELOOP"
           : errno == EXDEV  ? "EXDEV"
           : errno == ENOENT ? "ENOENT"
                             : "other";
  return files::read_all(fd.get(), rel);
}

TEST_F(Boundary, OpeningBelowARoot) {
  fs::create_symlink("/etc", kRoot + "/abs");                 // absolute, first component
  fs::create_symlink("etc", kRoot + "/rel");                  // relative, first component
  fs::create_symlink("/etc/hosts", kRoot + "/etc/sub/last");  // absolute, last component
  fs::create_symlink("../../outside", kRoot + "/etc/climb");  // climbs out, middle
  fs::create_symlink(kOutside, kRoot + "/etc/sub/host");      // the host's own path
  fs::create_symlink("loop2", kRoot + "/loop1");
  fs::create_symlink("loop1", kRoot + "/loop2");
  write_file(kTop + "/rootx/etc/hosts", "sibling");  // a prefix that is no parent
  struct Row {
    const char* rel;
    Links links;
    const char* expected;
  };
  const Row rows[] = {
      {"etc/hosts", Links::kRefuse, "tree hosts"},
      {"/etc/hosts", Links::kRefuse, "tree hosts"},
      {"etc/sub/../hosts", Links::kRefuse, "tree hosts"},
      {"abs/hosts", Links::kRefuse, "ELOOP"},
      {"rel/hosts", Links::kRefuse, "ELOOP"},
      {"etc/sub/last", Links::kRefuse, "ELOOP"},
      {"../outside/keep", Links::kRefuse, "EXDEV"},
      {"etc/../../outside/keep", Links::kRefuse, "EXDEV"},
      {"../rootx/etc/hosts", Links::kRefuse, "EXDEV"},
      {"abs/hosts", Links::kInRoot, "tree hosts"},
      {"rel/hosts", Links::kInRoot, "tree hosts"},
      {"etc/sub/last", Links::kInRoot, "tree hosts"},
      {"etc/climb/keep", Links::kInRoot, "ENOENT"},  // stops at the root, as in a chroot
      {"etc/sub/host/keep", Links::kInRoot, "ENOENT"},
      {"../outside/keep", Links::kInRoot, "ENOENT"},
      {"loop1", Links::kInRoot, "ELOOP"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(opened(row.rel, row.links), row.expected)
        << row.rel << (row.links == Links::kRefuse ? " refusing links" : " links in the root");
  }
}

TEST_F(Boundary, TextualResolutionStaysInTheTree) {
  fs::create_symlink("/usr/lib", kRoot + "/lib");
  fs::create_symlink("../lib/a", kRoot + "/etc/rel");
  fs::create_symlink("loop2", kRoot + "/loop1");
  fs::create_symlink("loop1", kRoot + "/loop2");
  using files::Examine;
  EXPECT_EQ(files::resolve_in_root(kRoot, "etc/rel", Examine::kEvery), kRoot + "/usr/lib/a");
  EXPECT_EQ(files::resolve_in_root(kRoot, "../../../x", Examine::kEvery), kRoot + "/x");
  // ".." after a link is taken from the link's target, even where nothing else is examined.
  EXPECT_EQ(files::resolve_in_root(kRoot, "lib/../x", Examine::kBeforeDotDot), kRoot + "/usr/x");
  EXPECT_EQ(files::resolve_in_root(kRoot, "lib/x", Examine::kBeforeDotDot), kRoot + "/lib/x");
  EXPECT_THROW(files::resolve_in_root(kRoot, "loop1", Examine::kEvery), fs::filesystem_error);
  // A link of another tree whose name merely starts like this one's.
  fs::create_directories(kTop + "/rootx");
  fs::create_symlink("x", kTop + "/rootx/l");
  EXPECT_THROW(resolve_link(kTop + "/rootx/l", kRoot), std::invalid_argument);
}

TEST_F(Boundary, DotDotAfterALinkNeverReachesPastTheTree) {
  // remove_dir("<tree>/link/..") names the directory above the link's target.
  fs::create_symlink(kOutside + "/sub", kRoot + "/link");
  ShellUtils::remove_dir(kRoot + "/link/..");
  ShellUtils::remove_dir(kRoot + "/link/../sub");
  EXPECT_TRUE(outside_intact());
  // A link one level below a top-level directory: "<tree>/link/.." is that top-level directory.
  write_file("/velm-top/sub/f", "top");
  fs::create_symlink("/velm-top/sub", kRoot + "/top-link");
  ShellUtils::remove_dir(kRoot + "/top-link/..");
  EXPECT_EQ(read_file("/velm-top/sub/f"), "top");
  // The tree itself is still removable by a ".." that the kernel takes as it is written.
  ShellUtils::remove_dir(kRoot + "/etc/..");
  EXPECT_FALSE(fs::exists(kRoot));
  EXPECT_TRUE(outside_intact());
}

TEST_F(Boundary, MountsInsideATreeAreKeptAndNoFallbackEmptiesThem) {
  write_file(kOutside + "/file-source", "file source");
  fs::create_directories(kRoot + "/dir-mount");
  write_file(kRoot + "/x/file-mount", "");
  write_file(kRoot + "/plain/f", "x");
  bind(kOutside + "/sub", kRoot + "/dir-mount");             // the same file system: same device
  bind(kOutside + "/file-source", kRoot + "/x/file-mount");  // busy: cannot be unlinked
  ShellUtils::remove_dir(kRoot);
  EXPECT_FALSE(fs::exists(kRoot + "/plain"));
  EXPECT_EQ(read_file(kRoot + "/dir-mount/deeper"), "deeper");
  EXPECT_EQ(read_file(kRoot + "/x/file-mount"), "file source");
  EXPECT_TRUE(outside_intact());
  EXPECT_EQ(read_file(kOutside + "/file-source"), "file source");
}

TEST_F(Boundary, TreesDeeperThanTheDescriptorLimit) {
  constexpr int kDepth = 25000;
  plant_deep(kTop + "/deep", kDepth);
  plant_deep(kTop + "/fresh", kDepth);
  plant_deep(kEnv + "/upper/deep", kDepth);
  limit_descriptors(1024);

  ShellUtils::remove_dir(kTop + "/deep");
  EXPECT_FALSE(fs::exists(kTop + "/deep"));

  ShellUtils::make_fresh_dir(kTop + "/fresh");
  EXPECT_TRUE(fs::is_empty(kTop + "/fresh"));
  for (const auto& e : fs::directory_iterator(kTop)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".fresh.")) << "left aside: " << e.path();
  }

  EXPECT_EQ(restore("e7b", {"/deep"}, "y\n"), (std::vector<std::string>{""}));
  EXPECT_FALSE(fs::exists(kEnv + "/upper/deep"));
  EXPECT_TRUE(outside_intact());
}

TEST_F(Boundary, NamesNoShellWouldLike) {
  const std::vector<std::string> names = {"new\nline", "-rf", "--", "\xFF\xFE", "it's", " "};
  for (const auto& n : names) write_file(kRoot + "/odd/" + n + "/f", n);
  for (const auto& n : names) write_file(kEnv + "/upper/odd/" + n, n);
  fs::create_symlink(kOutside, kRoot + "/odd/-link");

  for (const auto& n : names) {
    Fd root = open_dir(kRoot);
    Fd fd = files::open_in_root(root.get(), "odd/" + n + "/f", O_RDONLY, Links::kRefuse);
    ASSERT_TRUE(fd) << n;
    EXPECT_EQ(files::read_all(fd.get(), n), n);
  }
  ShellUtils::remove_dir(kRoot + "/odd/-rf");
  EXPECT_FALSE(fs::exists(kRoot + "/odd/-rf"));
  ShellUtils::remove_dir(kRoot + "/odd");
  EXPECT_FALSE(fs::exists(kRoot + "/odd"));

  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back("/odd/" + n);
  EXPECT_EQ(restore("e7b", paths, "y\ny\ny\ny\ny\ny\n"), std::vector<std::string>(names.size()));
  EXPECT_TRUE(fs::is_empty(kEnv + "/upper/odd"));
  EXPECT_TRUE(outside_intact());
}

TEST_F(Boundary, AnUpperLayerThatIsItselfALinkIsRefused) {
  write_file(kOutside + "/etc/hosts", "host hosts");
  fs::create_directories("/opt/velm-applications/e7link");
  fs::create_directory_symlink(kOutside, "/opt/velm-applications/e7link/upper");
  const auto result = restore("e7link", {"/etc/hosts", "/keep"}, "y\ny\n");
  ASSERT_EQ(result.size(), 2u);
  for (const auto& entry : result) EXPECT_EQ(entry.rfind("failed: /", 0), 0u) << entry;
  EXPECT_EQ(read_file(kOutside + "/etc/hosts"), "host hosts");
  EXPECT_TRUE(outside_intact());
}

}  // namespace
}  // namespace velm
