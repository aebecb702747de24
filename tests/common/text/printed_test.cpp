// The printed form of log lines, checked against python3's repr of the same values.
#include "common/text/printed.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace velm::text {
namespace {

using Json = nlohmann::ordered_json;

// Each value goes to python3 as JSON (one per line) and comes back as its repr.
std::vector<std::string> python_reprs(const std::vector<Json>& values) {
  test::TempDir dir;
  std::string lines;
  for (const auto& v : values) lines += v.dump() + "\n";
  test::write_file(dir / "values", lines);
  const std::string out = test::python(dir, R"(import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    print(repr(json.loads(line)))
)",
                                       (dir / "values").string());
  std::vector<std::string> reprs;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    reprs.push_back(out.substr(start, nl - start));
  }
  return reprs;
}

TEST(Printed, MatchesPythonRepr) {
  const std::vector<Json> values = {
      "",
      "/opt/velm-applications/e7/merge/usr",
      "it's",
      "say \"hi\"",
      "both ' and \"",
      "back\\slash",
      "line\nfeed\ttab\rcr",
      "\x01\x1f\x7f",
      "中文路径",
      "\u00a0nbsp\u3000wide\u200bzero\u00e9",
      // Plain runs broken by each kind of character that is not plain.
      "run 'of' both \" \\ \u00e9\x01 end\x7e~",
      Json::array(),
      Json::array({"/usr", "/etc"}),
      Json::object(),
      {{"containerID", 0}, {"hostID", 0}, {"size", 65536}},
      {{"it's", "a\nb"}, {"k", Json::array({"x'", "y\""})}},
      Json::array({{{"type", "mount"}}, {{"type", "uts"}}}),
      {{"destination", "/tmp"},
       {"options", {"rbind", "rwx"}},
       {"readonly", false},
       {"x", nullptr},
       {"t", true},
       {"n", -3},
       {"f", 1.5},
       {"g", 2.0}},
  };
  const auto reprs = python_reprs(values);
  ASSERT_EQ(reprs.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(printed(values[i]), reprs[i]) << values[i].dump();
  }
}

TEST(Printed, TextsListsAndPairs) {
  EXPECT_EQ(printed(std::string("a'b")), "\"a'b\"");
  EXPECT_EQ(printed(std::vector<std::string>{}), "[]");
  EXPECT_EQ(printed(std::vector<std::string>{"/usr", "it's"}), "['/usr', \"it's\"]");
  EXPECT_EQ(printed(std::pair<int, std::string>{0, ""}), "(0, '')");
  EXPECT_EQ(printed(std::pair<int, std::string>{32, "mount: /x: no such file"}),
            "(32, 'mount: /x: no such file')");
  // Bytes that are not UTF-8 are shown, not dropped.
  EXPECT_EQ(printed(std::string_view("a\xff")), "'a\\xff'");
}

}  // namespace
}  // namespace velm::text
