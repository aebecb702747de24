// Quoting: every word reaches a program through /bin/sh exactly as it was.
#include "common/process/shell_quote.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace velm::process {
namespace {

TEST(ShellQuote, SafeWordsStayBareOthersAreQuoted) {
  // An empty word needs '' or it would vanish from the command line. "~user" is quoted against
  // tilde expansion, while "-rf" stays bare since quotes would not stop a program from reading it
  // as an option.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a/b.c:d,e=f+g@h%i_j-k", "a/b.c:d,e=f+g@h%i_j-k"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(id)", "'$(id)'"},
      {"-rf", "-rf"},
      {"~user", "'~user'"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(shell_quote(word), quoted) << word;
}

TEST(ShellQuote, TheShellSeesEachWordWhole) {
  const std::vector<std::string> words = {
      "a b",  "it's",  "",  "new\nline", "-leading-dash", "\xFF\xFEnot-utf8",
      "`id`", "$HOME", "*", "tab\there", "back\\slash",   "\"dq\"",
  };
  // printf repeats its format for each argument, so the brackets mark where words begin and end:
  // "a b" gives [a b], and the empty word gives [].
  auto [status, out] = test::sh("printf '[%s]' " + join_quoted(words));
  EXPECT_EQ(status, 0) << out;
  std::string expected;
  for (const auto& w : words) expected += "[" + w + "]";
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace velm::process
