/*
 * Parses INI text into sections kept in file order and expands percent references on request.
 * Parsing is one pass over the lines that remembers the current section, the last value and the
 * indent of its key line. Values are stored unexpanded; expand resolves references through
 * value(), so they follow the same key case rule as direct lookups. Sections and keys are found by
 * linear search.
 */
#include "common/text/ini.h"

#include <algorithm>

#include "common/text/ascii.h"
#include "common/text/utf8.h"

namespace velm::text {

IniError::IniError(std::size_t line_number, const std::string& what)
    : std::runtime_error("line " + std::to_string(line_number) + ": " + what), line(line_number) {}

Ini Ini::parse(std::string_view text, const IniOptions& options) {
  Ini ini;
  ini.options_ = options;
  // Points into ini.sections_, as `value` points into the section. Adding an element may move the
  // others, so each pointer is taken again after every insertion.
  Section* cur = nullptr;
  std::string* value = nullptr;  // the last key's value, for continuation lines
  std::size_t indent_level = 0;
  std::size_t lineno = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineno;
    const std::string_view stripped = trim(line);
    // Skipped before the indent is examined, so a blank or comment line inside a continued value
    // neither ends it nor adds to it.
    if (stripped.empty() || stripped.front() == '#' || stripped.front() == ';') continue;
    const std::size_t indent = line.find_first_not_of(kAsciiBlanks);
    // "Exec=a" followed by "  b" gives "a\nb". The level stays that of the key line, and this test
    // comes before the others, so an indented "[x]" or "k=v" is also taken as continuation text.
    if (cur && value && indent > indent_level) {
      *value += '\n';
      *value += stripped;
      continue;
    }
    indent_level = indent;
    // The last bracket closes the name, so "[a]b]" names "a]b", and text after it is ignored. "[]"
    // has its bracket at 1, fails the test and goes on to be treated as a key line.
    const std::size_t close = stripped.rfind(']');
    if (stripped.front() == '[' && close != std::string_view::npos && close >= 2) {
      std::string name(stripped.substr(1, close - 1));
      auto it = std::find_if(ini.sections_.begin(), ini.sections_.end(),
                             [&](const auto& s) { return s.first == name; });
      if (it == ini.sections_.end()) {
        ini.sections_.emplace_back(name, Section{});
        it = std::prev(ini.sections_.end());
      }
      cur = &it->second;
      // Without this, an indented line after the header would be appended to a value of the
      // previous section.
      value = nullptr;
      continue;
    }
    if (!cur) throw IniError(lineno, "a key line before the first section header");
    // Whichever separator comes first splits the line: "a=b:c" is the key "a" with the value
    // "b:c".
    const std::size_t sep = stripped.find_first_of("=:");
    const std::string_view key =
        sep == std::string_view::npos ? std::string_view{} : trim(stripped.substr(0, sep));
    if (key.empty()) {
      throw IniError(lineno, "neither a section header, a key line nor a comment: '" +
                                 std::string(stripped) + "'");
    }
    std::string k = options.fold_key_case ? lower(key) : std::string(key);
    std::string v(trim(stripped.substr(sep + 1)));
    auto it = std::find_if(cur->begin(), cur->end(), [&](const auto& kv) { return kv.first == k; });
    if (it == cur->end()) {
      cur->emplace_back(std::move(k), std::move(v));
      value = &cur->back().second;
    } else {
      it->second = std::move(v);
      value = &it->second;
    }
  }
  return ini;
}

// The pointer refers to storage inside this Ini and is null when no section has the name.
const Ini::Section* Ini::section(std::string_view name) const {
  for (const auto& [n, s] : sections_) {
    if (n == name) return &s;
  }
  return nullptr;
}

const std::string* Ini::value(const Section& section, std::string_view key) const {
  const std::string wanted = options_.fold_key_case ? lower(key) : std::string(key);
  for (const auto& [k, v] : section) {
    if (k == wanted) return &v;
  }
  return nullptr;
}

std::string Ini::expand(const Section& section, std::string_view value) const {
  return expand(section, value, 1);
}

std::string Ini::expand(const Section& section, std::string_view rest, int depth) const {
  // Ends reference loops such as a = "%(a)s", which would otherwise recurse without limit.
  if (depth > 10) throw IniError("value references chain too deep: '" + std::string(rest) + "'");
  std::string out;
  while (!rest.empty()) {
    const std::size_t p = rest.find('%');
    if (p == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, p);
    rest.remove_prefix(p);
    // At a final "%" this substr is empty rather than out of range, so a lone trailing percent
    // sign reaches the last throw.
    if (rest.substr(1, 1) == "%") {
      out += '%';
      rest.remove_prefix(2);
    } else if (rest.substr(1, 1) == "(") {
      const std::size_t close = rest.find(')');
      // In "%(a)s" the parenthesis closes at 3, the key is one character long and five characters
      // are consumed. A close at 2 means an empty key, "%()s", which is refused.
      if (close == std::string_view::npos || close < 3 || rest.substr(close + 1, 1) != "s") {
        throw IniError("bad interpolation variable reference '" + std::string(rest) + "'");
      }
      const std::string key(rest.substr(2, close - 2));
      rest.remove_prefix(close + 2);
      const std::string* v = value(section, key);
      if (!v) throw IniError("bad interpolation: no key '" + key + "' in the section");
      // A value without a percent sign is copied directly and doesn't use up a level of depth.
      out += v->find('%') == std::string::npos ? *v : expand(section, *v, depth + 1);
    } else {
      throw IniError("'%' must be followed by '%' or '(', found: '" + std::string(rest) + "'");
    }
  }
  return out;
}

Ini parse_desktop_entry(std::string_view text) {
  if (!utf8::is_valid(text)) throw IniError("the file is not valid UTF-8");
  return Ini::parse(text, {.fold_key_case = true});
}

}  // namespace velm::text
