// Table fields padded by code points, never cut.
#include "common/text/pad.h"

#include <gtest/gtest.h>

namespace velm::text {
namespace {

TEST(PadRight, CountsCodePointsAndNeverCuts) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string padded;
  };
  const std::vector<Case> cases = {
      {"abc", 5, "abc  "},
      {"", 3, "   "},
      {"abc", 3, "abc"},
      {"abcdef", 3, "abcdef"},        // longer: whole, nothing added
      {"软件包名", 6, "软件包名  "},  // four code points of three bytes each
      {"é", 2, "é "},
      {"\xff", 2, "\xff "},  // a stray byte counts as one
      {"x", 0, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(pad_right(c.text, c.width), c.padded) << c.text;
}

TEST(PadRight, CodePointsOfWideAndFourByteCharacters) {
  EXPECT_EQ(code_points("运行环境"), 4u);
  EXPECT_EQ(code_points("\xF0\x9F\x98\x80"
                        "a"),
            2u);  // U+1F600 then "a"
  EXPECT_EQ(code_points(""), 0u);
}

}  // namespace
}  // namespace velm::text
