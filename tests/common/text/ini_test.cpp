// The INI reader of desktop entries, the mime list and the ostree deployment file.
#include "common/text/ini.h"

#include <gtest/gtest.h>

namespace velm::text {
namespace {

using Section = Ini::Section;

TEST(Ini, TheDialect) {
  // The first separator on a line splits it, so "Key: with colon = kept" has the key "Key" and
  // keeps the = in its value. A semicolon starts a comment only at the head of a line, indented or
  // not.
  const Ini ini = Ini::parse(
      "# comment\n"
      "[Desktop Entry]\n"
      "Name = Editor\n"
      "  ; indented comment\n"
      "Exec=editor %F ; not a comment\n"
      "Key: with colon = kept\n"
      "Multi = first\n"
      "  second\n"
      "\n"
      "[Other]\n"
      "a=1\n"
      "[Desktop Entry]\n"
      "Name=Again\n");
  ASSERT_EQ(ini.sections().size(), 2u);
  const Section* entry = ini.section("Desktop Entry");
  ASSERT_NE(entry, nullptr);
  // The second [Desktop Entry] is merged into the first: its Name replaces "Editor" and the other
  // keys stay. An indented line continues the value above it, joined by a line feed.
  EXPECT_EQ(*entry, (Section{{"Name", "Again"},
                             {"Exec", "editor %F ; not a comment"},
                             {"Key", "with colon = kept"},
                             {"Multi", "first\nsecond"}}));
  EXPECT_EQ(ini.section("desktop entry"), nullptr) << "section names are exact";
  EXPECT_EQ(ini.value(*entry, "name"), nullptr) << "keys are exact without folding";
}

TEST(Ini, FoldedKeysMatchWhateverTheirCase) {
  const Ini ini = Ini::parse("[S]\nNoDisplay=true\nnodisplay=false\n", {.fold_key_case = true});
  const Section* s = ini.section("S");
  ASSERT_NE(s, nullptr);
  // Both spellings fold to one key, so one entry is left and the later value wins.
  EXPECT_EQ(s->size(), 1u);
  ASSERT_NE(ini.value(*s, "NODISPLAY"), nullptr);
  EXPECT_EQ(*ini.value(*s, "NoDisplay"), "false");
}

TEST(Ini, TextThatBreaksTheRulesIsAnErrorWithItsLine) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"key=before section\n", 1},
      {"[S]\nno separator here\n", 2},
      {"[S]\n= no key\n", 2},
      {"[S]\na=1\n[]\n", 3},
  };
  for (const auto& [text, line] : cases) {
    try {
      Ini::parse(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const IniError& e) {
      EXPECT_EQ(e.line, line) << text;
    }
  }
}

TEST(Ini, PercentExpansion) {
  const Ini ini = Ini::parse("[S]\nbase=/usr\nlib=%(base)s/lib\nboth=%(lib)s;100%%\nbad=50%\n");
  const Section& s = *ini.section("S");
  // Expansion is recursive: both needs lib, lib needs base, which gives /usr/lib, and %% becomes a
  // single %.
  EXPECT_EQ(ini.expand(s, *ini.value(s, "both")), "/usr/lib;100%");
  // The lone % passed the parser; it is an error only once the value is expanded.
  EXPECT_THROW(ini.expand(s, *ini.value(s, "bad")), IniError);
  EXPECT_THROW(ini.expand(s, "%(missing)s"), IniError);
  // a and b name each other, so expansion has to end in an error instead of recursing for ever.
  const Ini loop = Ini::parse("[S]\na=%(b)s\nb=%(a)s\n");
  EXPECT_THROW(loop.expand(*loop.section("S"), "%(a)s"), IniError);
}

}  // namespace
}  // namespace velm::text
