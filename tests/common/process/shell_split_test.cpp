// Shell-style splitting: quoting rules without any expansion.
#include "common/process/shell_split.h"

#include <gtest/gtest.h>

namespace velm::process {
namespace {

using Words = std::vector<std::string>;

TEST(ShellSplit, Words) {
  struct Case {
    std::string text;
    Words words;
  };
  const std::vector<Case> cases = {
      {"ls -l /tmp", {"ls", "-l", "/tmp"}},
      {" \t a\r\nb \n", {"a", "b"}},
      {"echo 'a b' c", {"echo", "a b", "c"}},
      {"echo a | grep b ; x & y < z > w # c",
       {"echo", "a", "|", "grep", "b", ";", "x", "&", "y", "<", "z", ">", "w", "#", "c"}},
      {"echo $HOME ~ * $(id) `id`", {"echo", "$HOME", "~", "*", "$(id)", "`id`"}},
      {"a'b c'\"d\"e", {"ab cde"}},
      {"x '' \"\" y", {"x", "", "", "y"}},
      {R"(a\ b \'c\" \\)", {"a b", "'c\"", "\\"}},
      {R"("q\"q" "b\\s" "k\n$")", {"q\"q", "b\\s", "k\\n$"}},
      {R"('in\single')", {"in\\single"}},
      {"a\\\nb", {"a\nb"}},
      {"中文 '参 数'", {"中文", "参 数"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_split(c.text), c.words) << c.text;
}

TEST(ShellSplit, UnfinishedTextIsAnError) {
  // In the third text the backslash escapes the last quote, so the string is still open; in the
  // fourth nothing follows the backslash.
  for (const char* text : {"echo 'open", "echo \"open", "echo \"end\\\"", "trailing\\"}) {
    EXPECT_THROW(shell_split(text), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace velm::process
