// ASCII letter case and blanks, whatever the locale.
#include "common/text/ascii.h"

#include <gtest/gtest.h>

namespace velm::text {
namespace {

TEST(Ascii, CaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(lower("MiXeD 123 ÄÖ İ"), "mixed 123 ÄÖ İ");
  EXPECT_EQ(upper("e7-u1 ä\xFF"), "E7-U1 ä\xFF");
}

TEST(Ascii, TrimTakesOnlyAsciiBlanks) {
  EXPECT_EQ(trim(" \t\r\n\v\fx y\n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is no ASCII blank
  EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace velm::text
