// INI text: the one reader of desktop entries, the mime list and the ostree deployment file.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::text {

// Text that breaks the INI rules, or a value whose percent expansion fails.
class IniError : public std::runtime_error {
 public:
  IniError(std::size_t line, const std::string& what);
  explicit IniError(const std::string& what) : std::runtime_error(what) {}
  std::size_t line = 0;  // 0 when the error belongs to no one line
};

struct IniOptions {
  // Keys matched without regard to ASCII letter case (kept lower-cased); else exactly.
  bool fold_key_case = false;
};

// The dialect: "[name]" begins a section (one that comes again continues the first); a key line
// is a key, "=" or ":", and a value, blanks around both removed, and a key that comes again
// keeps its first place and its last value; lines whose first non-blank character is "#" or ";"
// are comments, empty lines are ignored; a line indented deeper than its key line continues
// that key's value (joined with a line feed). Text before the first section, or a line that is
// none of these, is an error of the whole text.
class Ini {
 public:
  using Section = std::vector<std::pair<std::string, std::string>>;  // file order

  static Ini parse(std::string_view text, const IniOptions& options = {});

  const std::vector<std::pair<std::string, Section>>& sections() const { return sections_; }
  const Section* section(std::string_view name) const;
  // The value of `key` in `section`, matched as the options say; absent when missing.
  const std::string* value(const Section& section, std::string_view key) const;

  // Percent expansion of a value of `section`: "%%" is one percent sign, "%(key)s" the
  // (expanded) value of that key in the same section; any other "%" throws IniError.
  std::string expand(const Section& section, std::string_view value) const;

 private:
  std::string expand(const Section& section, std::string_view value, int depth) const;

  IniOptions options_;
  std::vector<std::pair<std::string, Section>> sections_;
};

// A desktop entry's text: keys without regard to case; text that is not UTF-8 is an IniError.
Ini parse_desktop_entry(std::string_view text);

}  // namespace velm::text
