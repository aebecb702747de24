// The three relation parsers, one table each.
#include <gtest/gtest.h>

#include "install/depsort/dep_sort.h"

namespace velm::depsort {

// gtest finds this printer by argument-dependent lookup, which does not see into an unnamed
// namespace, so it has to stay outside the one below. A missing version prints as a bare null and
// an empty one as "", because the tables tell the two apart.
static void PrintTo(const RelationEntry& e, std::ostream* os) {
  *os << "(" << e.name << ", " << (e.version ? "\"" + *e.version + "\"" : "null") << ")";
}

namespace {

using Entries = std::vector<RelationEntry>;
const std::nullopt_t none = std::nullopt;

struct DependsRow {
  std::optional<std::string> input;
  Entries expected;
};

TEST(ParseDependsTest, Table) {
  // Only the first alternative counts: "a | b (>= 2)" gives a without a version. A line feed
  // separates entries as a comma does, repeated entries stay, and an entry with no name before its
  // bracket or bar is dropped. Text in brackets keeps its blanks, but "()" gives no version.
  const std::vector<DependsRow> rows = {
      {none, {}},
      {"", {}},
      {"   ", {}},
      {"libc6 (>= 2.17), libfoo1", {{"libc6", ">= 2.17"}, {"libfoo1", none}}},
      {"a | b (>= 2)", {{"a", none}}},
      {"a (>= 1) | b", {{"a", ">= 1"}}},
      {"a|b", {{"a", none}}},
      {"perl:any (>= 5.20)", {{"perl:any", ">= 5.20"}}},
      {"a, a", {{"a", none}, {"a", none}}},
      {"a ( >= 1 )", {{"a", " >= 1 "}}},
      {"a ()", {{"a", none}}},
      {"a(>=1)", {{"a", ">=1"}}},
      {"a\nb", {{"a", none}, {"b", none}}},
      {"a,\n  b,,c", {{"a", none}, {"b", none}, {"c", none}}},
      {"a [amd64]", {{"a", none}}},
      {"(>= 1), b", {{"b", none}}},
      {"|a, b", {{"b", none}}},
      {"a (>= 1", {{"a", none}}},
  };
  DepSort s;
  for (const DependsRow& row : rows) {
    // value_or keeps a null input apart from an empty one in the failure message.
    EXPECT_EQ(s.parse_depends(row.input), row.expected) << row.input.value_or("(null)");
  }
}

struct ExtractRow {
  std::string input;
  std::optional<RelationEntry> expected;
};

TEST(ExtractPackageFromDepTest, Table) {
  // A null result means that the text is no acceptable name, and here that includes "foo:any",
  // which parse_depends keeps whole. An empty "()" is passed over for the next bracket, whereas "(
  // )" counts and yields an empty version.
  const std::vector<ExtractRow> rows = {
      {"foo (<< 2.0)", RelationEntry{"foo", "<< 2.0"}},
      {"  libbar1  ", RelationEntry{"libbar1", none}},
      {"a (>= 1) (<< 2)", RelationEntry{"a", ">= 1"}},
      {"a ( )", RelationEntry{"a", ""}},
      {"a () (>= 3)", RelationEntry{"a", ">= 3"}},
      {"g++-12 (>= 1)", RelationEntry{"g++-12", ">= 1"}},
      {"Foo.Bar", RelationEntry{"Foo.Bar", none}},
      {"foo:any", none},
      {"foo [amd64]", none},
      {"_foo", none},
      {"two words", none},
      {"", none},
      {"(>= 1)", none},
  };
  DepSort s;
  for (const ExtractRow& row : rows) {
    EXPECT_EQ(s._extract_package_from_dep(row.input), row.expected) << row.input;
  }
}

struct FieldRow {
  std::string input;
  Entries expected;
};

TEST(ParseDependencyFieldTest, Table) {
  // Unlike parse_depends, this parser keeps every alternative and drops exact repeats: the second
  // "a (<< 1)" goes, but "a (<< 2)" stays beside it. "none" empties the result only when it is the
  // whole field. A comma inside brackets does not split.
  const std::vector<FieldRow> rows = {
      {"", {}},
      {"none", {}},
      {"None", {}},
      {"<none>", {}},
      {"<NONE>", {}},
      {"none, a", {{"none", none}, {"a", none}}},
      {"a (<< 1), b | c (>= 2), a (<< 1)", {{"a", "<< 1"}, {"b", none}, {"c", ">= 2"}}},
      {"a (<< 1), a (<< 2)", {{"a", "<< 1"}, {"a", "<< 2"}}},
      {"a (>= 1, << 2), b", {{"a", ">= 1, << 2"}, {"b", none}}},
      {"a, foo:any | b", {{"a", none}, {"b", none}}},
      {", a", {{"a", none}}},
      {"x), y", {}},
      {"a,b ,  c", {{"a", none}, {"b", none}, {"c", none}}},
  };
  DepSort s;
  for (const FieldRow& row : rows) {
    EXPECT_EQ(s._parse_dependency_field(row.input), row.expected) << row.input;
  }
}

}  // namespace
}  // namespace velm::depsort
