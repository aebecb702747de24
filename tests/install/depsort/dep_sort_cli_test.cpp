// The velm-depsort command line against golden output, on .deb files built here.
#include <gtest/gtest.h>

#include "support/deb_fixture.h"
#include "support/support.h"

namespace velm::test {
namespace {

// Runs the built velm-depsort binary through a shell and compares its exit status and printed text
// with what is expected. The helper changes into a temporary directory, quotes the words and masks
// that directory's path in the output, so a golden text does not depend on where the test runs.
// The tests build their .deb files first, then cover a full report, the usage and failure exits,
// and the gathering of files from directories, patterns and home paths.
const std::string kTool = VELM_DEPSORT_BIN;

// Runs the tool in <cwd> with the words (single-quoted for the shell); the temporary directory
// in the output reads "<T>".
std::pair<int, std::string> depsort(const TempDir& cwd, const std::vector<std::string>& words,
                                    const std::string& env = "") {
  // The quotes keep the shell from expanding "~" and "*", so the tool itself has to. A word must
  // therefore hold no single quote. The text in env stands before the command as an assignment for
  // that one run.
  std::string cmd = "cd '" + cwd.path().string() + "' && " + env + " '" + kTool + "'";
  for (const std::string& w : words) cmd += " '" + w + "'";
  auto [status, out] = sh(cmd);
  const std::string t = cwd.path().string();
  // The search restarts from the beginning after each replacement; it ends because "<T>" cannot
  // contain the directory's path.
  for (std::size_t at; (at = out.find(t)) != std::string::npos;) out.replace(at, t.size(), "<T>");
  return {status, out};
}

const std::string kRule(60, '=');

TEST(DepsortCliTest, GoldenReport) {
  TempDir t("velm-depsort-cli");
  build_deb({"libbase", "1.0", "all", {{"Provides", "libbase-abi"}}}, t / "debs");
  // The conflict with its own name must not fail the batch.
  build_deb({"prelib", "1.0", "all", {{"Conflicts", "oldprelib (<< 1.0), prelib"}}}, t / "debs");
  build_deb({"helper", "1.5", "all", {{"Depends", "libbase (>= 1.0)"}}}, t / "debs/tools/deep");
  build_deb({"app",
             "2.0",
             "all",
             {{"Depends", "libbase-abi, helper (= 1.5), python3"}, {"Pre-Depends", "prelib"}}},
            t / "debs/tools");
  build_deb({"app",
             "1.9",
             "all",
             {{"Depends", "libbase-abi, helper (= 1.5), python3"}, {"Pre-Depends", "prelib"}}},
            t / "extra");
  // Of these three files only broken.deb is gathered; the other two lack the lower-case .deb
  // ending.
  write_file(t / "debs/broken.deb", "not an archive\n");
  write_file(t / "debs/readme.txt", "");
  write_file(t / "debs/UPPER.DEB", "");

  // Six files are found: five below debs, plus extra/app_1.9_all.deb, whose two spellings count
  // once. Without the broken file and with both app files as one package, four valid packages
  // remain.
  auto [status, out] = depsort(t, {"debs", "extra/app_1.9_all.deb", "./extra/app_1.9_all.deb",
                                   "missing.deb", "debs/readme.txt"});
  EXPECT_EQ(status, 0);
  // A directory walked top-down (relative paths), one file named twice, an unreadable file,
  // two files of one package (the later wins at the earlier's place), words that gather nothing.
  EXPECT_EQ(out, R"(找到 6 个deb文件
分析 6 个deb包...

错误: 无法解析 debs/broken.deb: Unrecognized archive format
✗ 无法解析: broken.deb
✓ libbase (版本: 1.0)
  提供: libbase-abi
✓ prelib (版本: 1.0)
  冲突: oldprelib, prelib
✓ app (版本: 2.0)
  依赖: libbase-abi, helper (= 1.5), python3
  预依赖: prelib
✓ helper (版本: 1.5)
  依赖: libbase (>= 1.0)
✓ app (版本: 1.9)
  依赖: libbase-abi, helper (= 1.5), python3
  预依赖: prelib

共找到 4 个有效包

构建依赖关系图...
  app -> helper (= 1.5), libbase, prelib
  helper -> libbase (>= 1.0)
  app [Pre-Depends] -> prelib

注: [Pre-Depends] 表示预依赖，必须在主包之前安装

计算安装顺序...
包依赖统计:
  helper: 被 1 个包依赖 [app]
  libbase: 被 2 个包依赖 [app, helper]
  prelib: 被 1 个包依赖 [app]

验证安装顺序...

============================================================
✅ 推荐的安装顺序:
============================================================
 1. prelib (版本: 1.0)
 2. libbase (版本: 1.0)
 3. helper (版本: 1.5)
 4. app (版本: 1.9) [有Pre-Depends]

============================================================
安装命令:
============================================================
sudo dpkg -i "debs/prelib_1.0_all.deb" "debs/libbase_1.0_all.deb" "debs/tools/deep/helper_1.5_all.deb" && sudo dpkg -i "<T>/extra/app_1.9_all.deb"
============================================================
)");
}

TEST(DepsortCliTest, UsageNothingFoundAndFailure) {
  TempDir t("velm-depsort-cli");
  // No words at all prints the usage with status 1; --help below prints the same text with status
  // 0.
  auto [usage_status, usage] = depsort(t, {});
  EXPECT_EQ(usage_status, 1);
  const std::string rule(50, '=');
  EXPECT_EQ(usage,
            "Deb包依赖分析工具\n" + rule + "\n用法:\n  " + kTool +
                " package1.deb package2.deb ...\n  " + kTool + " *.deb\n\n示例:\n  " + kTool +
                " python3-pyqt5*.deb\n  " + kTool +
                " /path/to/debs/*.deb\n\n功能:\n"
                "  - 分析deb包之间的依赖关系\n  - 支持Depends和Pre-Depends\n  - 考虑版本约束\n"
                "  - 检测循环依赖\n  - 生成正确的安装顺序\n" +
                rule + "\n");
  auto [help_status, help] = depsort(t, {"--help"});
  EXPECT_EQ(help_status, 0);
  EXPECT_EQ(help, usage);

  fs::create_directories(t / "empty");
  write_file(t / "x.txt", "");
  write_file(t / "A.DEB", "");
  fs::create_directories(t / "dir.deb");
  // Each word fails in its own way: a missing file, a wrong ending, an upper-case ending, an empty
  // directory, a pattern without a match, and a pattern that matches a directory with nothing in
  // it.
  EXPECT_EQ(depsort(t, {"missing.deb", "x.txt", "A.DEB", "empty", "*.nomatch", "dir*"}),
            (std::pair<int, std::string>{1, "错误: 没有找到deb文件\n"}));

  build_deb({"a", "1.0", "all", {{"Conflicts", "b"}}}, t.path());
  build_deb({"b"}, t.path());
  auto [status, out] = depsort(t, {"*.deb"});
  EXPECT_EQ(status, 1);
  // Just the end is compared; the conflict stops the run before any install command.
  EXPECT_TRUE(out.ends_with(
      "\n警告: a 与内部包冲突: b\n\n注意: 存在内部包冲突或依赖版本不满足，需要先处理\n"
      "\n分析失败!\n"))
      << out;
}

TEST(DepsortCliTest, HomePatternsAndPathsAsGiven) {
  TempDir t("velm-depsort-cli");
  build_deb({"lib"}, t / "home/debs");
  build_deb({"app", "1.0", "all", {{"Depends", "lib"}}}, t / "home/debs");
  // "~" is the caller's home; a quoted pattern is expanded by the tool; the same file reached
  // through a relative directory and by its own name gives two paths and one package.
  auto [status, out] = depsort(t, {"~/debs/app_1.0_all.deb", "home/debs/l*.deb", "home"},
                               "HOME='" + (t / "home").string() + "'");
  EXPECT_EQ(status, 0) << out;
  // The two files named directly or by pattern count under their absolute paths, and the walk of
  // "home" finds both again under relative ones: 2 + 2 = 4.
  EXPECT_TRUE(out.starts_with("找到 4 个deb文件\n")) << out;
  // The relative paths win because "home" is the last word, and a later file replaces an earlier
  // one of the same package.
  EXPECT_TRUE(
      out.ends_with("\nsudo dpkg -i \"home/debs/lib_1.0_all.deb\" \"home/debs/app_1.0_all.deb\"\n" +
                    kRule + "\n"))
      << out;
}

}  // namespace
}  // namespace velm::test
