// analyze and get_deb_info on real .deb files: exact fields, dropped paths, silence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/depsort/dep_sort.h"
#include "support/deb_fixture.h"
#include "support/support.h"

namespace velm::depsort {
namespace {

using test::build_deb;
using test::DebSpec;
using test::TempDir;
using Names = std::vector<std::string>;

// Reads real .deb files through get_deb_info and analyze, and compares the parsed fields, the
// resulting order and the dropped paths exactly. The fixtures build archives in a temporary
// directory; get_deb_info gives one package or nothing, and analyze turns a list of paths into an
// install order and fills the caller's list of dropped ones. Messages depend on the global
// ENABLE_LOGGING, which a test that switches it on must switch off again.
TEST(GetDebInfoTest, ReadsExactFields) {
  TempDir dir("velm-depsort-info");
  // A field whose name ends in "Version" before Version, and control lines inside the
  // description, must not decide the name or the version.
  test::write_file(dir / "stage/DEBIAN/control",
                   "Package: real\nPython-Version: 3.11\nVersion: 2:1.0-1\nArchitecture: all\n"
                   "Provides: v1,\n v2 (= 1.0)\nDepends: a (>= 1), b | c\nPre-Depends: d\n"
                   "Conflicts: e (<< 2), f\nMaintainer: m <m@x>\n"
                   "Description: x\n Package: evil\n Version: 9\n");
  ASSERT_EQ(test::run({"dpkg-deb", "--root-owner-group", "--build", (dir / "stage").string(),
                       (dir / "real.deb").string()})
                .first,
            0);
  DepSort s;
  std::optional<PackageInfo> info = s.get_deb_info((dir / "real.deb").string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "real");
  EXPECT_EQ(info->version, "2:1.0-1");
  // The folded second line belongs to the same field, and a provided name keeps its version as
  // text.
  EXPECT_EQ(info->provides, (Names{"v1", "v2 (= 1.0)"}));
  // Of the alternatives "b | c" the first one is kept; c does not appear.
  EXPECT_EQ(info->depends, (std::vector<RelationEntry>{{"a", ">= 1"}, {"b", std::nullopt}}));
  EXPECT_EQ(info->pre_depends, (std::vector<RelationEntry>{{"d", std::nullopt}}));
  EXPECT_EQ(info->conflicts, (std::vector<RelationEntry>{{"e", "<< 2"}, {"f", std::nullopt}}));
}

TEST(GetDebInfoTest, UnreadableFileLogsOnlyWhenSwitchedOn) {
  DepSort s;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(s.get_deb_info("/nonexistent/x.deb"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ENABLE_LOGGING = true;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(s.get_deb_info("/nonexistent/x.deb"));
  std::string out = testing::internal::GetCapturedStdout();
  ENABLE_LOGGING = false;
  // Just the prefix is compared, as the reason after it varies; the count below holds the message
  // to one line.
  EXPECT_THAT(out, testing::StartsWith("错误: 无法解析 /nonexistent/x.deb: "));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(AnalyzeTest, ReturnsOrderAndDroppedPaths) {
  TempDir dir("velm-depsort-analyze");
  std::string old_app =
      build_deb({"app", "1.0", "all", {{"Depends", "lib"}}}, dir / "old").string();
  std::string app =
      build_deb({"app", "2.0", "all", {{"Depends", "lib (>= 1)"}}}, dir.path()).string();
  std::string lib = build_deb({"lib"}, dir.path()).string();
  test::write_file(dir / "bad.deb", "not an archive");
  std::string bad = (dir / "bad.deb").string();

  DepSort s;
  // Starts with an entry of its own to show that analyze replaces the list instead of appending to
  // it.
  Names dropped{"stale"};
  testing::internal::CaptureStdout();
  // app 2.0 comes after 1.0 and takes its place, so the old file is dropped. Both app and bad.deb
  // are named twice, yet each appears once in its result, and lib moves ahead of app because app
  // depends on it.
  Names order = s.analyze({old_app, bad, app, lib, app, bad}, &dropped);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the installer's road is silent
  EXPECT_EQ(order, (Names{lib, app}));
  EXPECT_EQ(dropped, (Names{old_app, bad}));

  DepSort conflicting;
  std::string other =
      build_deb({"other", "1.0", "all", {{"Conflicts", "lib"}}}, dir.path()).string();
  // A conflict inside the batch empties the order, but the unreadable file is still reported as
  // dropped.
  EXPECT_EQ(conflicting.analyze({lib, bad, other}, &dropped), Names{});
  EXPECT_EQ(dropped, Names{bad});
}

}  // namespace
}  // namespace velm::depsort
