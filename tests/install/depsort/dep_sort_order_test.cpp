// Graph, order, checks and report over in-memory package tables (no .deb files).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/depsort/dep_sort.h"

namespace velm::depsort {
namespace {

using testing::HasSubstr;
using testing::Not;
using Names = std::vector<std::string>;

// One package as its control fields would give it.
struct Spec {
  std::string name;
  // The defaults let a row stop at the last field it needs. Rows are filled by position, so {"z",
  // "", "y"} gives z a Pre-Depends on y and no Depends.
  std::string depends = "";
  std::string pre_depends = "";
  std::string provides = "";
  std::string conflicts = "";
  std::string version = "1.0";
};

void add(DepSort& s, const Spec& spec) {
  PackageInfo info;
  // The report tests pass paths of this form, which is how their entries are matched to packages.
  info.path = "/debs/" + spec.name + ".deb";
  info.name = spec.name;
  info.version = spec.version;
  info.depends = s.parse_depends(spec.depends);
  info.pre_depends = s.parse_depends(spec.pre_depends);
  // Keeps the name alone; a version given in Provides is lost here.
  for (const RelationEntry& e : s.parse_depends(spec.provides)) info.provides.push_back(e.name);
  info.conflicts = s._parse_dependency_field(spec.conflicts);
  // A second spec with the same name replaces the first.
  s.packages.insert_or_assign(spec.name, info);
}

// Runs the graph build and, when it passes, the order; the printed lines are kept.
struct Outcome {
  bool graph = false;
  Names order;
  std::string out;
};

// Leaves the tables and the graph in s, so a caller can go on to inspect deps or call other
// methods that need them. Logging is on just for the two calls, since nothing would be printed to
// compare otherwise.
Outcome run(DepSort& s, const std::vector<Spec>& specs) {
  for (const Spec& spec : specs) add(s, spec);
  ENABLE_LOGGING = true;
  testing::internal::CaptureStdout();
  Outcome r;
  r.graph = s.build_dependency_graph();
  // When the graph build fails, order stays empty.
  if (r.graph) r.order = s.top_sort();
  r.out = testing::internal::GetCapturedStdout();
  ENABLE_LOGGING = false;
  return r;
}

// For tests that need just the outcome; the sorter is discarded.
Outcome run(const std::vector<Spec>& specs) {
  DepSort s;
  return run(s, specs);
}

struct OrderRow {
  std::string what;
  std::vector<Spec> specs;
  Names expected;
};

TEST(TopSortTest, PlacesEveryPackageAfterItsDependencies) {
  // Packages that are free to go keep their input order: in "parents placed late" b and a come out
  // as given, then c. A Pre-Depends pulls its target forward, so y passes x when z pre-depends on
  // it, while with a plain Depends x stays first. Names outside the batch create no edge.
  const std::vector<OrderRow> rows = {
      {"chain", {{"c", "b"}, {"b", "a"}, {"a"}}, {"a", "b", "c"}},
      {"independent, input order", {{"y"}, {"x"}}, {"y", "x"}},
      {"two parents", {{"a"}, {"b"}, {"c", "a, b"}}, {"a", "b", "c"}},
      {"parents placed late", {{"c", "a, b"}, {"b"}, {"a"}}, {"b", "a", "c"}},
      {"former leftover",
       {{"l1"}, {"l2"}, {"zeta", "l1, l2"}, {"alpha", "zeta"}},
       {"l1", "l2", "zeta", "alpha"}},
      {"diamond", {{"d", "b, c"}, {"b", "a"}, {"c", "a"}, {"a"}}, {"a", "b", "c", "d"}},
      {"pre-dependency first", {{"x"}, {"y"}, {"z", "", "y"}}, {"y", "x", "z"}},
      {"pre-dependency through Provides",
       {{"x"}, {"y", "", "", "v"}, {"z", "", "v"}},
       {"y", "x", "z"}},
      {"plain Depends is no preference", {{"x"}, {"y"}, {"z", "y"}}, {"x", "y", "z"}},
      {"outside dependencies ignored", {{"b", "libc6 (>= 2)"}, {"a", "python3"}}, {"b", "a"}},
  };
  for (const OrderRow& row : rows) {
    Outcome r = run(row.specs);
    ASSERT_TRUE(r.graph) << row.what;
    EXPECT_EQ(r.order, row.expected) << row.what;
    EXPECT_THAT(r.out, Not(HasSubstr("警告"))) << row.what;
    // The order is checked by a fresh sorter, so nothing left over from the sort can help it pass.
    DepSort again;
    for (const Spec& spec : row.specs) add(again, spec);
    again.build_dependency_graph();
    EXPECT_TRUE(again.validate_installation_order(r.order)) << row.what;
  }
}

TEST(TopSortTest, StatisticsListDependersInNameOrder) {
  Outcome r = run({{"b", "a"}, {"c", "a, b"}, {"a"}});
  EXPECT_THAT(r.out, HasSubstr("包依赖统计:\n  a: 被 2 个包依赖 [b, c]\n  b: 被 1 个包依赖 [c]\n"));
}

struct CycleRow {
  std::vector<Spec> specs;
  Names expected;
  std::string lines;
};

TEST(TopSortTest, CyclesAreReportedAndAppendedInNameOrder) {
  // Packages that cannot be placed are appended by name, while the search for the cycle starts in
  // input order: the first row appends a, b but prints b -> a -> b. In the last row r is not part
  // of the cycle, yet it waits for a, so it stays unplaced and leads the printed path.
  const std::vector<CycleRow> rows = {
      {{{"b", "a"}, {"a", "b"}},
       {"a", "b"},
       "\n警告: 只处理了 0/2 个包\n未处理的包: a, b\n发现循环依赖: b -> a -> b\n"
       "存在循环依赖，无法确定完整安装顺序\n"},
      {{{"a", "b"}, {"b", "c"}, {"c", "a"}, {"free"}},
       {"free", "a", "b", "c"},
       "\n警告: 只处理了 1/4 个包\n未处理的包: a, b, c\n发现循环依赖: a -> b -> c -> a\n"
       "存在循环依赖，无法确定完整安装顺序\n"},
      {{{"r", "a"}, {"a", "b"}, {"b", "a"}},
       {"a", "b", "r"},
       "未处理的包: a, b, r\n发现循环依赖: r -> a -> b -> a\n"},
  };
  for (const CycleRow& row : rows) {
    Outcome r = run(row.specs);
    EXPECT_EQ(r.order, row.expected);
    EXPECT_THAT(r.out, HasSubstr(row.lines));
  }
}

TEST(BuildDependencyGraphTest, ReportsEdgesConstraintsAndPreDependencies) {
  Outcome r = run({{"B", "", "", "v"},
                   {"a", "B (>= 2.0), c, outside"},
                   {"c", "", "B (= 1.0), outside"},
                   {"d", "", "elsewhere"}});
  ASSERT_TRUE(r.graph);
  // A pre-dependency is printed twice, among all dependencies and again under its mark. Names
  // outside the batch are left out, so d, which needs just "elsewhere", has no line.
  EXPECT_EQ(r.out.substr(0, r.out.find("包依赖统计")),
            "\n构建依赖关系图...\n"
            "  a -> B (>= 2.0), c\n"
            "  c -> B (= 1.0)\n"
            "  c [Pre-Depends] -> B (= 1.0)\n"
            "\n注: [Pre-Depends] 表示预依赖，必须在主包之前安装\n");
  EXPECT_THAT(run({{"x", "python3"}, {"y"}}).out,
              testing::StartsWith("\n构建依赖关系图...\n  无依赖关系\n包依赖统计:"));
}

TEST(BuildDependencyGraphTest, LaterPackageAnswersToASharedName) {
  DepSort s;
  Outcome r = run(s, {{"old", "", "", "v"}, {"new", "", "", "v"}, {"app", "v"}});
  ASSERT_TRUE(r.graph);
  // Both old and new provide v, and the edge goes to new alone.
  EXPECT_EQ(*s.deps.find("app"), std::set<std::string>{"new"});
}

struct CheckRow {
  std::string what;
  std::vector<Spec> specs;
  bool passes;
  std::string line;  // printed on failure
};

TEST(BuildDependencyGraphTest, ExactVersionsAndConflicts) {
  // In dependencies "=" is compared as text, so 1.0 does not accept 1.0-1, and other operators are
  // not compared. Conflicts do follow Debian version order: 1.9 is below 1.10, and 1:1.0 is above
  // 2.0 because of its epoch. A conflict with the package itself or with a merely provided name
  // does not count.
  const std::vector<CheckRow> rows = {
      {"= met", {{"a", "b (= 1.0)"}, {"b"}}, true, ""},
      {"= met without a blank", {{"a", "b (=1.0)"}, {"b"}}, true, ""},
      {"= as text",
       {{"a", "b (= 1.0)"}, {"b", "", "", "", "", "1.0-1"}},
       false,
       "错误: a 需要 b = 1.0, 但只有 1.0-1\n"},
      {"= on itself", {{"a", "a (= 2.0)"}}, false, "错误: a 需要 a = 2.0, 但只有 1.0\n"},
      {">= not compared", {{"a", "b (>= 9)"}, {"b"}}, true, ""},
      {"<< not compared", {{"a", "b (<< 0.1)"}, {"b"}}, true, ""},
      {"conflict",
       {{"a", "", "", "", "b, c"}, {"b"}, {"c"}},
       false,
       "\n警告: a 与内部包冲突: b, c\n"},
      {"versioned conflict met",
       {{"a", "", "", "", "b (<< 2.0)"}, {"b", "", "", "", "", "1.9"}},
       false,
       "\n警告: a 与内部包冲突: b\n"},
      {"versioned conflict by Debian order",
       {{"a", "", "", "", "b (<< 1.10)"}, {"b", "", "", "", "", "1.9"}},
       false,
       "\n警告: a 与内部包冲突: b\n"},
      {"versioned conflict not met",
       {{"a", "", "", "", "b (<< 2.0)"}, {"b", "", "", "", "", "2.0"}},
       true,
       ""},
      {"epoch beats upstream",
       {{"a", "", "", "", "b (>= 2.0)"}, {"b", "", "", "", "", "1:1.0"}},
       false,
       "\n警告: a 与内部包冲突: b\n"},
      {"self-conflict", {{"a", "", "", "", "a"}}, true, ""},
      {"conflict with a provided name", {{"a", "", "", "", "v"}, {"b", "", "", "v"}}, true, ""},
  };
  for (const CheckRow& row : rows) {
    Outcome r = run(row.specs);
    EXPECT_EQ(r.graph, row.passes) << row.what;
    if (!row.passes) {
      EXPECT_THAT(r.out, HasSubstr(row.line)) << row.what;
    }
  }
}

TEST(CheckVersionCompatibilityTest, Table) {
  struct Row {
    std::optional<std::string> required, available;
    bool ok;
  };
  // One row fails, "= 1.0" against 1.1. An absent or empty requirement, an unknown available
  // version and text that is no single known constraint all pass.
  const std::vector<Row> rows = {
      {std::nullopt, "1", true}, {"", "1", true},         {"= 1", std::nullopt, true},
      {"= 1.0", "1.0", true},    {"= 1.0", "1.1", false}, {"=1.0", "1.0", true},
      {">= 5", "1", true},       {"<= 0", "1", true},     {">> 5", "1", true},
      {"<< 0", "1", true},       {"= 1 = 2", "1", true},  {"~ 1", "2", true},
  };
  DepSort s;
  for (const Row& row : rows) {
    EXPECT_EQ(s.check_version_compatibility("x", row.required, row.available), row.ok)
        << row.required.value_or("null") << " vs " << row.available.value_or("null");
  }
}

TEST(ValidateInstallationOrderTest, FirstProviderInTableOrder) {
  DepSort s;
  for (const Spec& spec :
       std::vector<Spec>{{"p1", "", "", "v"}, {"v"}, {"app", "v"}, {"x", "", "app"}}) {
    add(s, spec);
  }
  ENABLE_LOGGING = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(s.validate_installation_order({"p1", "v", "app", "x"}));
  // v itself is placed, but the check takes the first entry in table order that answers to the
  // name, and that is p1, which provides v. The graph test above is different: there the later
  // provider gets the edge.
  EXPECT_FALSE(s.validate_installation_order({"v", "app"}));
  // Here the dependency of app is met, but x stands before app, which it pre-depends on. Each
  // failed call prints one line.
  EXPECT_FALSE(s.validate_installation_order({"p1", "v", "x", "app"}));
  std::string out = testing::internal::GetCapturedStdout();
  ENABLE_LOGGING = false;
  EXPECT_EQ(out,
            "验证失败: app 依赖 p1，但 p1 尚未安装\n"
            "验证失败: x 预依赖 app，但 app 尚未安装\n");
}

TEST(AlternativeSortTest, DepthOrderOrNameOrder) {
  DepSort chain;
  run(chain, {{"x", "z"}, {"a", "b, c"}, {"b", "c"}, {"c"}, {"z"}});
  // Depths are 0 for c and z, 1 for x and b, and 2 for a. Equal depths keep input order, which is
  // why x comes before b.
  EXPECT_EQ(chain.alternative_sort(), (Names{"c", "z", "x", "b", "a"}));

  DepSort cycle;
  run(cycle, {{"b", "a"}, {"a", "b"}, {"0"}});
  // With a cycle there are no usable depths, so the result is sorted by name.
  EXPECT_EQ(cycle.alternative_sort(), (Names{"0", "a", "b"}));
}

// The sorter must already hold its packages and graph, as run leaves them, because gen_install_cmd
// validates the paths before it prints.
std::string report(DepSort& s, const Names& paths) {
  ENABLE_LOGGING = true;
  testing::internal::CaptureStdout();
  s.gen_install_cmd(paths);
  std::string out = testing::internal::GetCapturedStdout();
  ENABLE_LOGGING = false;
  return out;
}

const std::string kRule(60, '=');

TEST(GenInstallCmdTest, FailedOrderFallsBackToDepths) {
  DepSort s;
  run(s, {{"b", "a"}, {"a", "", "libc6"}});
  // b is given before the a it needs, so validation fails and the order by depth, a then b, is
  // printed instead. a carries the Pre-Depends mark although libc6 is outside the batch, and the
  // command stays a single run because no batch package has to be configured first.
  EXPECT_EQ(report(s, {"/debs/b.deb", "/debs/a.deb"}),
            "\n验证安装顺序...\n验证失败: b 依赖 a，但 a 尚未安装\n"
            "安装顺序验证失败，尝试重新排序...\n\n" +
                kRule + "\n✅ 推荐的安装顺序:\n" + kRule +
                "\n 1. a (版本: 1.0) [有Pre-Depends]\n 2. b (版本: 1.0)\n\n" + kRule +
                "\n安装命令:\n" + kRule + "\nsudo dpkg -i \"/debs/a.deb\" \"/debs/b.deb\"\n" +
                kRule + "\n");
}

TEST(GenInstallCmdTest, NumbersQuotingAndPathsOutsideTheTable) {
  DepSort s;
  std::vector<Spec> specs;
  // Ten packages and one extra path take the numbering past 9, which shows the padding to two
  // places.
  for (char c = 'a'; c <= 'j'; ++c) specs.push_back({std::string(1, c)});
  run(s, specs);
  // A copy with another path is put back under the same name, so the lookup by path must find j
  // under its new location.
  PackageInfo odd = *s.packages.find("j");
  odd.path = "/d i r/$x`y\"z\\.deb";
  s.packages.insert_or_assign("j", odd);
  Names paths;
  for (char c = 'a'; c <= 'i'; ++c) paths.push_back("/debs/" + std::string(1, c) + ".deb");
  paths.push_back(odd.path);
  paths.push_back("/elsewhere/k.deb");
  std::string out = report(s, paths);
  // A path that belongs to no package is listed by its file name with an unknown version.
  EXPECT_THAT(out, HasSubstr(" 9. i (版本: 1.0)\n10. j (版本: 1.0)\n11. k.deb (版本: unknown)\n"));
  // Inside double quotes the shell still interprets $, the backquote, the double quote and the
  // backslash, so each gets a backslash; blanks need none.
  EXPECT_THAT(out,
              HasSubstr("\"/debs/i.deb\" \"/d i r/\\$x\\`y\\\"z\\\\.deb\" \"/elsewhere/k.deb\"\n"));
  // The path outside the table does not make the validation fail.
  EXPECT_THAT(out, Not(HasSubstr("验证失败")));
}

}  // namespace
}  // namespace velm::depsort
