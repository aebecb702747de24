/*
 * Converts stored JSON values to and from text under a type tag. Parsing moves a cursor over the
 * text, builds a candidate value, then demands that nothing is left over and that fits_type
 * accepts the result, so width limits live in one place. Printing makes no such check and relies
 * on the value having passed fits_type for the same tag. Strings leave through quote and come back
 * through Parser::string, which undoes its escapes.
 */
#include "notation.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace ovconf2 {
namespace {

// Splits the code point into six-bit groups, lowest last, under a lead byte that tells the length:
// U+00E9 becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string quote(const std::string& s) {
  std::string out = "'";
  // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative, pass
  // the test below 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "'";
}

// A cursor over text it does not own, so the text must outlive the parser and any token it
// returns. i_ never passes the end, which keeps the substr calls from throwing.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  void skip_space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool at_end() {
    skip_space();
    return i_ == s_.size();
  }
  // Matches a prefix, not a whole word: "truex" gives up its "true" here and is refused later by
  // at_end. On a mismatch no more than leading space is consumed.
  bool eat(std::string_view word) {
    skip_space();
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // The closing quote must be the same character as the opening one; the other kind is plain text
  // inside. An unclosed string gives no value.
  std::optional<std::string> string() {
    skip_space();
    if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) return std::nullopt;
    char q = s_[i_++];
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == q) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'u': {
          // The length is checked first so that the four-digit window stays inside the text; the
          // pointer check then refuses a window with fewer than four hex digits.
          if (s_.size() - i_ < 4) return std::nullopt;
          std::uint32_t cp = 0;
          auto r = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, cp, 16);
          if (r.ptr != s_.data() + i_ + 4) return std::nullopt;
          i_ += 4;
          append_utf8(out, cp);
          break;
        }
        default:
          // Any other escaped character stands for itself, which is how escaped quotes and
          // backslashes are read.
          out += e;
      }
    }
    return std::nullopt;
  }

  // The rest of a number token: sign, digits, point, exponent.
  std::string_view number_token() {
    // Letters are taken too, so 1e5 stays whole and 12abc is refused as one bad token instead of
    // being read as 12.
    skip_space();
    std::size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' ||
                              s_[i_] == '+' || s_[i_] == '.')) {
      ++i_;
    }
    return s_.substr(start, i_ - start);
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

template <class T>
std::optional<T> integer(std::string_view token) {
  // from_chars reads a minus sign but not a plus sign, so a leading plus is removed. Empty,
  // overflowing or partly numeric tokens fail the check below.
  if (!token.empty() && token[0] == '+') token.remove_prefix(1);
  T v{};
  auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return std::nullopt;
  return v;
}

}  // namespace

bool fits_type(const json& v, const std::string& type) {
  if (type == "b") return v.is_boolean();
  if (type == "d") return v.is_number();
  if (type == "s") return v.is_string();
  if (type == "as") {
    if (!v.is_array()) return false;
    for (const auto& e : v) {
      if (!e.is_string()) return false;
    }
    return true;
  }
  if (!v.is_number_integer()) return false;
  if (type == "i" || type == "x") {
    // Integers parsed from JSON are stored unsigned unless negative. They are compared unsigned,
    // since one above the int64 maximum would turn negative if read as signed. 3000000000 fits "x"
    // but not "i".
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      return type == "x" ? u <= std::numeric_limits<std::int64_t>::max()
                         : u <= std::numeric_limits<std::int32_t>::max();
    }
    auto n = v.get<std::int64_t>();
    return type == "x" || (n >= std::numeric_limits<std::int32_t>::min() &&
                           n <= std::numeric_limits<std::int32_t>::max());
  }
  if (type == "u" || type == "t") {
    // Numbers set from code may be stored signed although positive. Once negatives are out,
    // reading them as uint64 is exact.
    if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return false;
    return type == "t" || v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
  }
  return false;
}

std::string print_value(const json& v, const std::string& type) {
  if (type == "b") return v.get<bool>() ? "true" : "false";
  if (type == "s") return quote(v.get<std::string>());
  if (type == "as") {
    // A bare [] does not tell its element type in this notation, so the empty list carries the
    // tag.
    if (v.empty()) return "@as []";
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += quote(v[i].get<std::string>());
    }
    return out + "]";
  }
  if (type == "d") {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
    std::string out(buf, r.ptr);
    // to_chars writes 3.0 as "3"; the suffix keeps it looking like a double. The n in the search
    // set leaves inf and nan alone.
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
  }
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return std::to_string(v.get<std::int64_t>());
}

std::optional<json> parse_value(std::string_view text, const std::string& type) {
  Parser p(text);
  std::optional<json> out;
  if (type == "b") {
    if (p.eat("true")) {
      out = true;
    } else if (p.eat("false")) {
      out = false;
    }
  } else if (type == "s") {
    if (auto s = p.string()) out = *s;
  } else if (type == "as") {
    // The prefix is optional, so the result is ignored and both "@as []" and "[]" parse.
    p.eat("@as");
    if (!p.eat("[")) return std::nullopt;
    json list = json::array();
    if (!p.eat("]")) {
      // A string must follow each comma, so a trailing comma refuses the list.
      do {
        auto s = p.string();
        if (!s) return std::nullopt;
        list.push_back(*s);
      } while (p.eat(","));
      if (!p.eat("]")) return std::nullopt;
    }
    out = list;
  } else if (type == "d") {
    auto token = p.number_token();
    double d = 0;
    auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    if (!token.empty() && r.ec == std::errc() && r.ptr == token.data() + token.size()) out = d;
  } else if (type == "i" || type == "x") {
    // Read at 64 bits even for "i"; the final fits_type call applies the narrower limit.
    if (auto n = integer<std::int64_t>(p.number_token())) out = *n;
  } else if (type == "u" || type == "t") {
    if (auto n = integer<std::uint64_t>(p.number_token())) out = *n;
  }
  if (!out || !p.at_end() || !fits_type(*out, type)) return std::nullopt;
  return out;
}

}  // namespace ovconf2
