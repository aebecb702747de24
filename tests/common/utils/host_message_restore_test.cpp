// The upper-layer restore against a mounted overlay in the sandbox, answered through a pipe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/utils/host_message.h"
#include "support/fresh_process.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// Runs HostMessage::restore_apply against a real overlay mount and checks its prompts, its result
// list and what remains in the upper layer. SetUp builds a base tree and changes it through the
// merged view; restore() then makes the call in a fresh process, feeds it answers on standard
// input and reads the result list back from a JSON file. Removals are checked directly in the
// upper directory, and merged() remounts the overlay to show which base files have come back.
const fs::path kEnv = "/opt/velm-applications/e7u1";
const fs::path kUpper = kEnv / "upper";
const fs::path kMerge = kEnv / "merge";

struct Answered {
  int status;
  std::string out;
  Strings result;
};

// The front end's part, at a terminal's place: the paths from the command line, the answers on
// standard input, the result entries into the file args[0].
VELM_FRESH_CASE(restore) {
  // With only the result file and the environment given, paths stays nullopt. The child can never
  // pass an empty list, so NoListDoesNothing calls restore_apply directly.
  std::optional<Strings> paths;
  if (args.size() > 2) paths.emplace(args.begin() + 2, args.end());
  try {
    const Strings result = HostMessage::restore_apply(args.at(1), paths);
    std::ofstream(args.at(0)) << nlohmann::json(result).dump();
    return 0;
  } catch (const VelmError& e) {
    std::cerr << e.what() << "\n";
    // The error code becomes the exit status. No result file is written on this path, so restore()
    // reports an empty result.
    return e.code();
  }
}

Answered restore(const std::string& answers, const std::string& env, const Strings& paths) {
  const std::string result_file = "/tmp/restore-result.json";
  // A file left by an earlier run would be taken for this run's result if the child failed before
  // writing its own.
  fs::remove(result_file);
  Strings args{result_file, env};
  args.insert(args.end(), paths.begin(), paths.end());
  auto [status, out] = test::run_fresh("restore", args, answers);
  Answered r{status, out, {}};
  if (fs::exists(result_file)) r.result = nlohmann::json::parse(read_file(result_file));
  return r;
}

// The layer directories must exist before the call. Upper and work both lie on the tmpfs because
// overlayfs needs them on one file system.
void overlay_mount() {
  std::string opts = "lowerdir=" + (kEnv / "lower").string() + ",upperdir=" + kUpper.string() +
                     ",workdir=" + (kEnv / "work").string();
  ASSERT_EQ(::mount("overlay", kMerge.c_str(), "overlay", 0, opts.c_str()), 0) << strerror(errno);
}

// Ends without a line feed, so successive prompts join directly in the output and the tests
// compare plain concatenations. The path appears as the caller typed it, doubled slashes included.
std::string question(const std::string& path) {
  return "删除该文件后，用户更改的内容将无法保留，确定要删除文件 " + path + " 吗? (y/n): ";
}
std::string not_found(const std::string& path) {
  return "upper 层不存在 " + path +
         " 该文件，请检查是否是其父目录是否已经被删除，或者从未修改过该文件\n";
}

// An environment whose merged root has a changed file, a deleted file (a whiteout in upper),
// a changed tree and a link planted in upper that points out of the layer.
class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp before anything is mounted, but TearDown still runs, hence the same
    // check there.
    if (!test::in_sandbox()) GTEST_SKIP() << "mounts an overlay below /opt: sandbox only";
    // An overlay upper layer cannot live on the sandbox's own overlay: give it a tmpfs.
    fs::create_directories(kEnv);
    ASSERT_EQ(::mount("tmpfs", kEnv.c_str(), "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    for (const char* d : {"lower", "upper", "work", "merge"}) fs::create_directories(kEnv / d);
    write_file(kEnv / "lower/etc/hosts", "base hosts\n");
    write_file(kEnv / "lower/etc/gone", "base gone\n");
    write_file(kEnv / "lower/etc/keep", "base keep\n");
    write_file(kEnv / "lower/usr/share/doc/a", "base a\n");
    overlay_mount();
    // Changes go through the merged view so that overlayfs itself fills upper. The base files had
    // to be written first: altering a lower layer under a live mount has undefined results.
    write_file(kMerge / "etc/hosts", "changed hosts\n");
    fs::remove(kMerge / "etc/gone");
    write_file(kMerge / "etc/keep", "changed keep\n");
    write_file(kMerge / "usr/share/doc/a", "changed a\n");
    write_file(kMerge / "usr/share/doc/new/b", "new b\n");
    write_file("/tmp/outside/secret", "host secret\n");
    fs::create_symlink("/tmp/outside", kMerge / "etc/link");
    fs::create_symlink("/nonexistent", kMerge / "etc/dangling");
    struct stat st;
    // overlayfs records a deletion as a character device numbered 0/0. Without this check, a test
    // on etc/gone could pass with no deletion mark to remove.
    ASSERT_EQ(::lstat((kUpper / "etc/gone").c_str(), &st), 0);
    ASSERT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)) << "no whiteout";
  }
  void TearDown() override {
    if (!test::in_sandbox()) return;
    ::umount2(kMerge.c_str(), MNT_DETACH);
    ::umount2(kEnv.c_str(), MNT_DETACH);
  }
  // What the environment shows once the overlay looks at its layers afresh.
  std::string merged(const std::string& rel) {
    ::umount2(kMerge.c_str(), MNT_DETACH);
    // Restoring removes entries from upper behind the live mount, so the old mount may still show
    // cached state.
    overlay_mount();
    return fs::exists(kMerge / rel) ? read_file(kMerge / rel) : "<absent>";
  }
};

TEST_F(Restore, AnswersDecideAndTheBaseShowsThrough) {
  // The four answers go to the first four paths in order: hosts y, gone y, keep n, doc Y. The
  // relative path and the unchanged file ask nothing and use up no answer.
  Answered r = restore("y\ny\nn\nY\n", "e7u1",
                       {"/etc/hosts", "//etc/gone", "/etc/keep", "/usr/share/doc", "etc/hosts",
                        "/etc/never-changed"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, question("/etc/hosts") + question("//etc/gone") + question("/etc/keep") +
                       question("/usr/share/doc") +
                       "要恢复的文件必须提供绝对路径,跳过该文件etc/hosts\n" +
                       not_found("/etc/never-changed"));
  // Six paths give five entries: the relative path adds none, while the file missing from upper
  // adds an empty string, just like a successful removal.
  EXPECT_THAT(r.result, ElementsAre("", "", "跳过删除: /etc/keep\n", "", ""));
  EXPECT_FALSE(fs::exists(kUpper / "etc/hosts"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kUpper / "etc/gone")));
  EXPECT_FALSE(fs::exists(kUpper / "usr/share/doc"));
  EXPECT_EQ(read_file(kUpper / "etc/keep"), "changed keep\n");
  EXPECT_EQ(merged("etc/hosts"), "base hosts\n");
  EXPECT_EQ(merged("etc/gone"), "base gone\n");
  EXPECT_EQ(merged("etc/keep"), "changed keep\n");
  EXPECT_EQ(merged("usr/share/doc/a"), "base a\n");
  // Only upper held new/b, so nothing is left to show, whereas doc/a falls back to its base copy.
  EXPECT_EQ(merged("usr/share/doc/new/b"), "<absent>");
}

// The input splits into four lines: "yes", " y", an empty one and "n" without a line feed. The
// whole line has to match, so neither a longer word nor a leading space counts as consent. A
// repeated path is asked about each time.
TEST_F(Restore, AnythingButYSkips) {
  Answered r =
      restore("yes\n y\n\nn", "e7u1", {"/etc/hosts", "/etc/hosts", "/etc/hosts", "/etc/hosts"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.result, ElementsAre("跳过删除: /etc/hosts\n", "跳过删除: /etc/hosts\n",
                                    "跳过删除: /etc/hosts\n", "跳过删除: /etc/hosts\n"));
  EXPECT_EQ(read_file(kUpper / "etc/hosts"), "changed hosts\n");
}

TEST_F(Restore, EndOfInputFailsThatPathAndTheNextIsStillAsked) {
  // One answer serves three paths: hosts is removed, then keep and doc are still asked about but
  // find the input at its end.
  Answered r = restore("y\n", "e7u1", {"/etc/hosts", "/etc/keep", "/usr/share/doc"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, question("/etc/hosts") + question("/etc/keep") + question("/usr/share/doc"));
  ASSERT_EQ(r.result.size(), 3u);
  EXPECT_EQ(r.result[0], "");
  // Finding the prefix at position 0 checks the fixed part only and leaves the wording of the
  // reason open.
  EXPECT_EQ(r.result[1].rfind("failed: /etc/keep - ", 0), 0u) << r.result[1];
  EXPECT_EQ(r.result[2].rfind("failed: /usr/share/doc - ", 0), 0u) << r.result[2];
  EXPECT_TRUE(fs::exists(kUpper / "etc/keep"));
}

TEST_F(Restore, LinksInTheUpperLayerAreNeverFollowed) {
  // An absent path asks nothing, so three answers are enough for the other three paths and no
  // failure here can come from input running out.
  Answered r = restore("y\ny\ny\n", "e7u1",
                       {"/etc/link/secret", "/etc/dangling", "/etc/link/../hosts", "/etc/link/"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.result.size(), 4u);
  // Through the link: refused, the host's file stays.
  EXPECT_EQ(r.result[0].rfind("failed: /etc/link/secret - ", 0), 0u) << r.result[0];
  // A dangling link counts as absent.
  EXPECT_EQ(r.result[1], "");
  EXPECT_NE(r.out.find(not_found("/etc/dangling")), std::string::npos);
  // A ".." after the link would be taken from the link's target: refused, nothing removed.
  EXPECT_EQ(r.result[2].rfind("failed: /etc/link/../hosts - ", 0), 0u) << r.result[2];
  EXPECT_EQ(read_file(kUpper / "etc/hosts"), "changed hosts\n");
  // The link itself is the changed entry: removed, but never what it points to.
  EXPECT_EQ(r.result[3], "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(kUpper / "etc/link")));
  EXPECT_EQ(read_file("/tmp/outside/secret"), "host secret\n");
}

TEST_F(Restore, PathsLeavingTheUpperLayerRemoveNothing) {
  // Appended to upper, both "/../escape-me" and "/etc/../../escape-me" lead to this file. "/"
  // names the layer itself and "/.." its parent.
  write_file(kEnv / "escape-me", "beside upper\n");
  Answered r = restore("y\ny\ny\n", "e7u1", {"/../escape-me", "/etc/../../escape-me", "/", "/.."});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.result, IsEmpty());
  // Searches for a fragment of the prompt, so other messages may be printed but no deletion may be
  // offered.
  EXPECT_EQ(r.out.find("确定要删除"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(kEnv / "escape-me"), "beside upper\n");
  EXPECT_TRUE(fs::exists(kUpper / "etc/hosts"));
}

TEST_F(Restore, MalformedEnvironmentNameIsRefused) {
  // "e7u1/../e7u1" would resolve to the existing environment, which shows that the form of the
  // name is judged and not just whether the directory exists.
  for (const std::string env : {"..", "e7u1/../e7u1", "", "-e7u1"}) {
    Answered r = restore("y\n", env, {"/etc/hosts"});
    EXPECT_EQ(r.status, VelmErrors::ARGS_ERROR.code) << env << ": " << r.out;
    EXPECT_THAT(r.result, IsEmpty());
  }
  EXPECT_TRUE(fs::exists(kUpper / "etc/hosts"));
}

TEST_F(Restore, NoListDoesNothing) {
  // Covers both an absent list and an empty one. With nothing to ask, no standard input is needed
  // and the call can run in this process.
  for (const auto& list : {std::optional<Strings>{}, std::optional<Strings>{Strings{}}}) {
    ::testing::internal::CaptureStdout();
    EXPECT_THAT(HostMessage::restore_apply("e7u1", list), IsEmpty());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  // Even a malformed name is no error when there is nothing to restore.
  EXPECT_THAT(HostMessage::restore_apply("..", std::nullopt), IsEmpty());
}

TEST_F(Restore, MissingUpperLayerIsNotFound) {
  // SetUp creates only e7u1, so this well-formed name has no upper layer. Unlike a malformed name,
  // it ends with status 0.
  Answered r = restore("y\n", "u20", {"/etc/hosts"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, not_found("/etc/hosts"));
  EXPECT_THAT(r.result, ElementsAre(""));
}

}  // namespace
}  // namespace velm
