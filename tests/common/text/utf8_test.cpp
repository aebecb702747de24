#include "common/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace velm {
namespace {

const std::string U = "\xEF\xBF\xBD";

TEST(Utf8, IsValidIsStrict) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"abc", true},
      {"错误", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong slash
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe9\x94", false},          // truncated
      {"\x80", false},              // stray continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.text), c.valid) << c.text;
    // The same after a long ASCII run, and between two, at every offset of a word.
    for (std::size_t pad = 0; pad < 9; ++pad) {
      const std::string run(8 + pad, 'x');
      EXPECT_EQ(utf8::is_valid(run + c.text), c.valid) << pad << c.text;
      EXPECT_EQ(utf8::is_valid(run + c.text + run), c.valid) << pad << c.text;
    }
  }
}

TEST(Utf8, DecodeOneAndAppendRoundTrip) {
  struct Case {
    std::string bytes;
    long code_point;
  };
  const std::vector<Case> cases = {
      {"A", 0x41},
      {std::string("\0", 1), 0},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"中", 0x4E2D},
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    EXPECT_EQ(utf8::decode_one(c.bytes + "x", i), c.code_point) << c.bytes;
    EXPECT_EQ(i, c.bytes.size()) << c.bytes;
    std::string out;
    utf8::append(out, static_cast<unsigned long>(c.code_point));
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(Utf8, DecodeOneRefusesOneByteAtATime) {
  for (const std::string bytes : {"\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xE4\xB8", "\xE4\xB8x",
                                  "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xED\xA0\x80"}) {
    std::size_t i = 0;
    EXPECT_EQ(utf8::decode_one(bytes, i), -1) << bytes;
    EXPECT_EQ(i, 1u) << bytes;
  }
}

TEST(Utf8, SurrogatesOnlyWhenAllowed) {
  for (const auto& [bytes, cp] : std::vector<std::pair<std::string, long>>{
           {"\xED\xA0\x80", 0xD800}, {"\xED\xBF\xBF", 0xDFFF}}) {
    std::size_t i = 0;
    EXPECT_EQ(utf8::decode_one(bytes, i, /*allow_surrogates=*/true), cp);
    EXPECT_EQ(i, 3u);
    std::string out;
    utf8::append(out, static_cast<unsigned long>(cp));
    EXPECT_EQ(out, bytes);
    EXPECT_FALSE(utf8::is_valid(bytes));
  }
  std::size_t i = 0;
  EXPECT_EQ(utf8::decode_one("\xED\x9F\xBF", i, true), 0xD7FF);  // the last one below them
}

TEST(Utf8, MakeValidReplacesOnlyBadSequences) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain 中文 😀", "plain 中文 😀"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xE4\xB8", "\uFFFD\uFFFD"},                      // cut short
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::make_valid(c.in), c.out);
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out);
    EXPECT_TRUE(utf8::is_valid(utf8::make_valid(c.in)));
  }
}

TEST(Utf8, RepairReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ok 中文", "ok 中文"},
      {"\xE2\x82", U},      // a character cut at the end of a read: one U+FFFD
      {"\x82\xAC", U + U},  // its other half: each lone continuation byte
      {"a\xFF"
       "b",
       "a" + U + "b"},
      {"\xF0\x9F\x98", U},  // truncated four-byte sequence
      {"\xF0\x9F\x98"
       "x",
       U + "x"},
      {"\xE0\x80\x80", U + U + U},  // overlong: E0 cannot take 80
      {"\xED\xA0\x80", U + U + U},  // surrogate
      {"\xF4\x90\x80\x80", U + U + U + U},
      {"\xC1\xBF", U + U},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::repair(c.in), c.out) << c.in;
}

// File names carried as text: python3 is the reference for the decoding, and every byte string
// comes back whole.
TEST(Utf8, FileNamesAsTextMatchPythonAndComeBackWhole) {
  const std::vector<std::string> names = {
      "plain",
      "中文.desktop",
      "caf\xE9",               // Latin-1
      "\xFF\xFE",              // no UTF-8 at all
      "\xE4\xB8",              // a character cut short
      "\xE4\xB8\xE4\xB8\xAD",  // cut short, then a whole one
      "\xED\xA0\x80",          // an encoded surrogate is no UTF-8 either
      "\xC0\xAF",              // overlong
      "line\nbreak",
      std::string("nul\0in", 6),
  };
  test::TempDir dir;
  std::string hex;
  for (const auto& n : names) {
    for (unsigned char c : n) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    hex += ' ';
  }
  // os.fsdecode's text, written as UTF-8 with the surrogates in their three-byte form.
  const std::string out = test::python(
      dir,
      "import os, sys\n"
      "for h in sys.argv[1:]:\n"
      "    print(os.fsdecode(bytes.fromhex(h)).encode('utf-8', 'surrogatepass').hex())\n",
      hex);
  std::vector<std::string> expected;
  for (std::size_t i = 0, j; i < out.size(); i = j + 1) {
    j = out.find('\n', i);
    std::string bytes;
    for (std::size_t k = i; k + 1 < j; k += 2) {
      bytes += static_cast<char>(std::stoi(out.substr(k, 2), nullptr, 16));
    }
    expected.push_back(bytes);
  }
  ASSERT_EQ(expected.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(utf8::fsdecode(names[i]), expected[i]);
    EXPECT_EQ(utf8::fsencode(utf8::fsdecode(names[i])), names[i]);
  }
  // Surrogates outside the escaped range and ordinary text pass through fsencode unchanged.
  const std::string low_surrogate = "\xED\xB0\x80";  // U+DC00: no byte of its own
  EXPECT_EQ(utf8::fsencode(low_surrogate + "é"), low_surrogate + "é");
}

}  // namespace
}  // namespace velm
