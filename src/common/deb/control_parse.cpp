// The control paragraph and the checks and canonical forms that dpkg applies to it.
#include <algorithm>
#include <array>
#include <climits>

#include "common/deb/control.h"

namespace velm::deb {

namespace {

// Bytes are compared by value, so the result does not depend on the locale, and a byte above 0x7f,
// negative where char is signed, is simply not a space; std::isspace is undefined for such a
// value.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return lower(c); });
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// The result is a view into the same characters and may be empty, which parse uses to recognise
// blank lines, a lone "\r" included.
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// nullopt when the name is a valid package name, else why not.
std::optional<std::string> name_problem(std::string_view name) {
  // Tested first because name[0] must not be read from an empty view.
  if (name.empty()) return "may not be empty string";
  if (!is_alnum(name[0])) return "must start with an alphanumeric character";
  for (char c : name) {
    if (!is_alnum(c) && std::string_view("-+._").find(c) == std::string_view::npos) {
      return std::string("character '") + c +
             "' not allowed (only letters, digits and characters '-+._')";
    }
  }
  return std::nullopt;
}

// Needs a non-empty name, since arch[0] is read unchecked; canonical_relations refuses an empty
// one before calling this.
std::optional<std::string> arch_problem(std::string_view arch) {
  if (!is_alnum(arch[0])) return "must start with an alphanumeric character";
  for (char c : arch) {
    if (!is_alnum(c) && c != '-') {
      return std::string("character '") + c +
             "' not allowed (only letters, digits and characters '-')";
    }
  }
  return std::nullopt;
}

// The version as dpkg writes it back (epoch only when needed), or the reason it is refused.
std::string canonical_version(std::string_view text, const std::string& context) {
  // Builds the error and leaves the throw to each check; it quotes the text as given, before
  // trimming.
  auto fail = [&](const std::string& why) -> Error {
    return Error(context + " '" + std::string(text) + "': " + why);
  };
  std::string_view s = text;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  s = trim_end(s);
  if (s.empty()) throw fail("version string is empty");
  if (std::any_of(s.begin(), s.end(), is_space)) throw fail("version string has embedded spaces");
  long long epoch = 0;
  // The first colon ends the epoch, and later ones stay in the upstream version: "1:2:3" has epoch
  // 1 and upstream "2:3".
  if (std::size_t colon = s.find(':'); colon != std::string_view::npos) {
    std::string_view e = s.substr(0, colon);
    if (e.empty()) throw fail("epoch in version is empty");
    if (!std::all_of(e.begin(), e.end(), is_digit)) throw fail("epoch in version is not number");
    for (char c : e) {
      epoch = epoch * 10 + (c - '0');
      // Tested after each digit, so the sum cannot overflow long long however many digits follow.
      // With a 32-bit int, 2147483647 passes and 2147483648 is refused.
      if (epoch > INT_MAX) throw fail("epoch in version is too big");
    }
    s.remove_prefix(colon + 1);
    if (s.empty()) throw fail("nothing after colon in version number");
  }
  std::string_view upstream = s, revision;
  // The last hyphen starts the revision, so "1.0-rc1-2" splits into "1.0-rc1" and "2". That is why
  // the upstream check below admits '-' while the revision check has no need to.
  if (std::size_t hyphen = s.rfind('-'); hyphen != std::string_view::npos) {
    upstream = s.substr(0, hyphen);
    revision = s.substr(hyphen + 1);
    if (revision.empty()) throw fail("revision number is empty");
  }
  if (upstream.empty()) throw fail("version number is empty");
  if (!is_digit(upstream[0])) throw fail("version number does not start with digit");
  for (char c : upstream) {
    if (!is_alnum(c) && std::string_view(".-+~:").find(c) == std::string_view::npos) {
      throw fail("invalid character in version number");
    }
  }
  for (char c : revision) {
    if (!is_alnum(c) && std::string_view(".+~").find(c) == std::string_view::npos) {
      throw fail("invalid character in revision number");
    }
  }
  std::string out;
  // A zero epoch is dropped, "0:1.0" becoming "1.0", unless the upstream version holds a colon:
  // without its prefix "0:1:2" would be read back as epoch 1, version "2".
  if (epoch != 0 || upstream.find(':') != std::string_view::npos) {
    out = std::to_string(epoch) + ":";
  }
  out += upstream;
  if (!revision.empty()) out.append("-").append(revision);
  return out;
}

struct RelationField {
  std::string_view name;
  // False makes canonical_relations throw at a '|'. Fields that are not in the table below never
  // reach that function, so their text is not parsed.
  bool alternatives;
};
constexpr std::array<RelationField, 9> kRelationFields = {{{"Depends", true},
                                                           {"Pre-Depends", true},
                                                           {"Recommends", true},
                                                           {"Suggests", true},
                                                           {"Enhances", true},
                                                           {"Breaks", false},
                                                           {"Conflicts", false},
                                                           {"Provides", false},
                                                           {"Replaces", false}}};

// A relation field in dpkg's canonical form: "name[:arch] (op version)", " | " between
// alternatives, ", " between relations.
std::string canonical_relations(std::string_view field, bool alternatives, std::string_view value) {
  const std::string f = std::string("'").append(field).append("' field");
  std::string out;
  std::size_t p = 0;
  // Giving '\0' at the end lets the tests below look at the next character without a bounds check
  // of their own.
  auto at = [&] { return p < value.size() ? value[p] : '\0'; };
  auto skip_space = [&] {
    while (p < value.size() && is_space(value[p])) ++p;
  };
  // A field present but empty is accepted; the loop below would throw for want of a package name.
  if (value.empty()) return out;
  // Each outer round reads one relation up to a comma, each inner round one alternative up to a
  // '|'. "A(>=1)|b , c" comes out as "a (>= 1) | b, c". Line feeds count as space, so a list
  // continued after a comma on the next line is joined into one line.
  for (;;) {
    if (!out.empty()) out += ", ";
    std::string name;
    for (bool first = true;; first = false) {
      std::size_t start = p;
      while (p < value.size() && !is_space(value[p]) && value[p] != ':' && value[p] != '(' &&
             value[p] != ',' && value[p] != '|') {
        ++p;
      }
      // Also reached after a trailing or doubled separator: in "a," the comma is consumed and the
      // next round finds no name.
      if (p == start) {
        throw Error(f + ", missing package name, or garbage where package name expected");
      }
      name = lower(value.substr(start, p - start));
      if (auto why = name_problem(name)) {
        throw Error(f + ", invalid package name '" + name + "': " + *why);
      }
      if (!first) out += " | ";
      out += name;
      const std::string ref = f + ", reference to '" + name + "'";
      if (at() == ':') {
        start = ++p;
        while (p < value.size() && !is_space(value[p]) && value[p] != '(' && value[p] != ',' &&
               value[p] != '|') {
          ++p;
        }
        if (p == start) {
          throw Error(f +
                      ", missing architecture name, or garbage where architecture name expected");
        }
        // Unlike the package name, the architecture keeps its case.
        std::string_view arch = value.substr(start, p - start);
        if (auto why = arch_problem(arch)) {
          throw Error(ref + ": invalid architecture name '" + std::string(arch) + "': " + *why);
        }
        out += ":" + std::string(arch);
      }
      skip_space();
      if (at() == '(') {
        ++p;
        skip_space();
        std::string op;
        char c1 = at();
        if (c1 == '<' || c1 == '>') {
          ++p;
          char c2 = at();
          // The second character is consumed only if it belongs to the operator. "<<" and ">="
          // pass whole, "<>" is refused, and for "> 1" p stays just after the '>', with ">="
          // written out.
          if (c2 == '=' || c2 == c1) {
            op = std::string{c1, c2};
            ++p;
          } else if (c2 == '<' || c2 == '>') {
            throw Error(ref + ": bad version relationship " + std::string{c1, c2});
          } else {
            op = std::string{c1, '='};  // the obsolete "<" and ">"
          }
        } else {
          op = "=";  // "=" or an implicit exact match
          if (c1 == '=') ++p;
        }
        skip_space();
        start = p;
        while (p < value.size() && value[p] != ')' && value[p] != '(' && !is_space(value[p])) ++p;
        std::string_view version = value.substr(start, p - start);
        skip_space();
        // The version ended at a space or parenthesis, so after the spaces only ')' may follow:
        // "(>= 1 2)" fails at the '2'. The end is tested first, as the last message would
        // otherwise quote a NUL. An empty version, as in "(>= )", passes here and is refused by
        // canonical_version.
        if (at() == '\0') throw Error(ref + ": version unterminated");
        if (at() == '(') throw Error(ref + ": version contains '('");
        if (at() != ')')
          throw Error(ref + ": version contains '" + std::string{at()} + "' instead of ')'");
        out += " (" + op + " " + canonical_version(version, ref + ": version") + ")";
        ++p;
        skip_space();
      }
      if (at() != '|') break;
      if (!alternatives) throw Error("alternatives ('|') not allowed in " + f);
      ++p;
      skip_space();
    }
    if (at() == '\0') break;
    if (at() != ',') throw Error(f + ", syntax error after reference to package '" + name + "'");
    ++p;
    skip_space();
  }
  return out;
}

}  // namespace

// Works in two passes: the lines are first gathered into fields, then Package, Version and the
// relation fields are checked and rewritten in place. The checks must wait, because a continuation
// line can still extend a value and the fields may come in any order.
Control Control::parse(std::string_view text) {
  Control c;
  std::size_t pos = 0;
  bool in_paragraph = false, ended = false;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, eol == std::string_view::npos ? text.size() - pos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    // Must precede the continuation test, since a line of blanks alone also starts with a space.
    // Blank lines before the first field are skipped; later ones end the paragraph, and are
    // harmless unless more text follows.
    if (trim_end(line).empty()) {
      if (in_paragraph) ended = true;
      continue;
    }
    if (ended) throw Error("several package info entries found, only one allowed");
    if (line[0] == ' ' || line[0] == '\t') {
      // Past this test fields_ has at least one element, which back() needs.
      if (!in_paragraph) throw Error("continuation line before the first field");
      c.fields_.back().second.append("\n").append(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      throw Error("field name '" + std::string(line) + "' must be followed by colon");
    }
    std::string_view name = line.substr(0, colon);
    if (std::any_of(name.begin(), name.end(), is_space)) {
      throw Error("field name '" + std::string(name) + "' must be followed by colon");
    }
    // Names differing only in case clash too, so a later lookup by name has one possible match.
    for (const auto& [seen, value] : c.fields_) {
      if (iequal(seen, name)) throw Error("duplicate value for '" + std::string(name) + "' field");
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    c.fields_.emplace_back(std::string(name), std::string(value));
    in_paragraph = true;
  }
  // Done once the values are complete, so blanks at the end of an inner line survive and only the
  // end of the whole value is cut.
  for (auto& [name, value] : c.fields_) value = std::string(trim_end(value));

  // Returns a pointer into c.fields_, so that the callers can rewrite the value; it stays valid
  // because no field is added from here on.
  auto find = [&](std::string_view name) -> std::string* {
    for (auto& [n, v] : c.fields_) {
      if (iequal(n, name)) return &v;
    }
    return nullptr;
  };
  std::string* package = find("Package");
  // Empty or wholly blank text has produced no fields and ends here.
  if (package == nullptr) throw Error("missing 'Package' field");
  if (auto why = name_problem(*package)) {
    throw Error("invalid package name in 'Package' field: " + *why);
  }
  *package = lower(*package);
  std::string* version = find("Version");
  if (version == nullptr) throw Error("missing 'Version' field");
  *version = canonical_version(*version, "'Version' field value");
  // Relation fields are optional: an absent one is skipped, and a malformed one throws out of
  // parse.
  for (const auto& rf : kRelationFields) {
    if (std::string* v = find(rf.name)) *v = canonical_relations(rf.name, rf.alternatives, *v);
  }
  return c;
}

std::optional<std::string> Control::field(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

}  // namespace velm::deb
