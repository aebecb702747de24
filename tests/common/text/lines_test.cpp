// Lines and white space of terminal output.
#include "common/text/lines.h"

#include <gtest/gtest.h>

namespace velm::text {
namespace {

using Words = std::vector<std::string>;

// Each text is split twice, without and with its line ends. Joining the kept pieces gives the text
// back.
TEST(Lines, SplitLines) {
  struct Case {
    std::string text;
    Words plain, kept;
  };
  // "\r\n" is one boundary but "\n\r" is two, hence the empty line between a and b in the fourth
  // case. A boundary at the very end adds no empty line after it.
  const std::vector<Case> cases = {
      {"a\r\n\r\nb\r\n", {"a", "", "b"}, {"a\r\n", "\r\n", "b\r\n"}},
      {"10%\r20%\r", {"10%", "20%"}, {"10%\r", "20%\r"}},
      {"tail", {"tail"}, {"tail"}},
      {"a\n\rb", {"a", "", "b"}, {"a\n", "\r", "b"}},
      {"v\vf\fx\034y\035z\036",
       {"v", "f", "x", "y", "z"},
       {"v\v", "f\f", "x\034", "y\035", "z\036"}},
      {"n\xC2\x85l\xE2\x80\xA8p\xE2\x80\xA9q",
       {"n", "l", "p", "q"},
       {"n\xC2\x85", "l\xE2\x80\xA8", "p\xE2\x80\xA9", "q"}},
      {"unit\x1fsep", {"unit\x1fsep"}, {"unit\x1fsep"}},  // 0x1F is space, not a boundary
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.text, false), c.plain) << c.text;
    EXPECT_EQ(split_lines(c.text, true), c.kept) << c.text;
  }
}

TEST(Lines, SplitNewlinesOnlyAtLineFeedsAndCarriageReturns) {
  struct Case {
    std::string text;
    Words lines;
  };
  // The same pairing of "\r\n" holds here: "a\n\r\nb" has one empty line, not two, while "\r\r" is
  // two empty lines.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\rc\n", {"a", "b", "c"}},
      {"a\n\r\nb", {"a", "", "b"}},
      {"\r\r", {"", ""}},
      {"\n", {""}},
      {"v\vf\fn\xC2\x85u\xE2\x80\xA8", {"v\vf\fn\xC2\x85u\xE2\x80\xA8"}},  // no other boundary
  };
  for (const auto& c : cases) EXPECT_EQ(split_newlines(c.text), c.lines) << c.text;
}

TEST(Lines, Strip) {
  struct Case {
    std::string in, both, right;
  };
  // The control characters 0x1C and 0x1F count as white space here, and rstrip leaves the left
  // side alone.
  const std::vector<Case> cases = {
      {"  a b  ", "a b", "  a b"},
      {"\t\x0b\x1f x\x1c\r\n", "x", "\t\x0b\x1f x"},
      {"\xE3\x80\x80中文\xC2\xA0\xE2\x80\x83", "中文",
       "\xE3\x80\x80中文"},                                    // U+3000, NBSP, EM SPACE
      {"\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw"},  // zero-width space is no white space
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in), c.both) << c.in;
    EXPECT_EQ(rstrip(c.in), c.right) << c.in;
  }
}

TEST(Lines, BytesThatAreNotUtf8AreNeitherBlanksNorBoundaries) {
  EXPECT_EQ(split_lines("a\xFF\nb\xC2", false), (Words{"a\xFF", "b\xC2"}));
  // The no-break space in front is whole and goes. E2 80 is only the start of a character, so it
  // stays although the blank after it is removed.
  EXPECT_EQ(strip(" \xC2\xA0x\xE2\x80 "), "x\xE2\x80");
  EXPECT_EQ(rstrip("\x85 "), "\x85");  // a lone continuation byte is no NEL
}

TEST(Lines, SplitWordsAtRunsOfWhiteSpace) {
  // The literal with the no-break space is in two parts because a b right after \xA0 would be read
  // as part of the hex escape.
  const std::vector<std::pair<std::string, Words>> cases = {
      {"crun_a_1  4242 running /b  2026-12-15T10:00:00Z root",
       {"crun_a_1", "4242", "running", "/b", "2026-12-15T10:00:00Z", "root"}},
      {"\t x\r\n", {"x"}},
      {"", {}},
      {" \t\v\f ", {}},
      {"中文 a\xC2\xA0"
       "b",
       {"中文",
        "a\xC2\xA0"
        "b"}},  // only ASCII white space separates
  };
  for (const auto& [text, words] : cases) {
    Words got;
    for (auto w : split_words(text)) got.emplace_back(w);
    EXPECT_EQ(got, words) << text;
  }
}

}  // namespace
}  // namespace velm::text
