// The shell-style splitter against a second, plain one written from the same rules: any
// difference in words or in refusal is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/process/shell_split.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One character at a time; nullopt where the text is unfinished.
std::optional<std::vector<std::string>> plain_split(std::string_view s) {
  // The list is engaged even for blank or empty input, so no words at all stays distinct from a
  // refusal, which is nullopt.
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that empty quotes still make a word: a '' b gives three words,
  // the middle one empty.
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (blank(c)) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      // Nothing is special inside single quotes, a backslash included. Setting i to the closing
      // quote lets the loop step past it, and the word stays open, so a'b'c is one word, abc.
      const std::size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, end - i - 1));
      in_word = true;
      i = end;
    } else if (c == '"') {
      in_word = true;
      for (++i;; ++i) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') break;
        // Inside double quotes a backslash is dropped just before a double quote or another
        // backslash; before anything else it is kept as text.
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
        word += s[i];
      }
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      word += s[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::vector<std::string>> got;
  try {
    // A refusal by exception leaves got empty, which equals plain_split's nullopt.
    got = velm::process::shell_split(text);
  } catch (const std::invalid_argument&) {
  }
  if (got != plain_split(text)) {
    std::fprintf(stderr, "the splitters differ\n");
    std::abort();
  }
  return 0;
}
