#include "common/json/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/text/utf8.h"

namespace velm {
namespace {

// Eight bytes at a time over the long plain runs of record files (paths, indentation).
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

std::uint64_t word_at(std::string_view s, std::size_t i) {
  std::uint64_t w;
  std::memcpy(&w, s.data() + i, sizeof w);
  return w;
}
// Non-zero when a byte of w below 0x80 is below n (n <= 0x80).
constexpr std::uint64_t any_below(std::uint64_t w, unsigned n) {
  return (w - kOnes * n) & ~w & kHigh;
}
constexpr std::uint64_t any_equal(std::uint64_t w, unsigned char c) {
  return any_below(w ^ (kOnes * c), 1);
}
// Non-zero when w holds a quote, a backslash or a control character.
constexpr std::uint64_t any_special(std::uint64_t w) {
  return any_below(w, 0x20) | any_equal(w, '"') | any_equal(w, '\\');
}

// ---------------------------------------------------------------- reading

// The subtype that marks a binary value as an integer beyond 64 bits, held as decimal text.
constexpr std::uint64_t kBigInteger = 0x6269676e;  // "bign"

// Containers are parsed with a stack of their own, not by recursion, so a deep document costs
// heap, never the thread's stack.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Json document() {
    struct Open {
      bool object = false;
      Json value;  // an array
      // An object's members, gathered apart: the object's own vector holds them with const
      // names, so each time it grew it would copy every member's whole value.
      std::vector<std::pair<std::string, Json>> members;
      std::string key;  // the member being read, in an object
      // The places of a big object's names, so that a new member needs no search of all of them.
      std::unordered_map<std::string, std::size_t> places;

      Json close() {
        if (!object) return std::move(value);
        Json out = Json::object();
        auto& to = out.get_ref<Json::object_t&>();
        to.reserve(members.size());
        for (auto& [name, v] : members) to.emplace_back(std::move(name), std::move(v));
        return out;
      }
    };
    std::vector<Open> open;
    Json done;
    for (;;) {
      // A value starts here.
      skip_ws();
      if (pos_ < s_.size() && (s_[pos_] == '{' || s_[pos_] == '[')) {
        if (open.size() >= kMaxDepth) fail("nesting too deep");
        const bool object = s_[pos_++] == '{';
        open.emplace_back();
        open.back().object = object;
        if (!object) open.back().value = Json::array();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          done = open.back().close();
          open.pop_back();
        } else {
          if (object) open.back().key = member_name();
          continue;
        }
      } else {
        done = scalar();
      }
      // A value is complete: it goes into the innermost open container, which may close too.
      for (;;) {
        if (open.empty()) {
          skip_ws();
          if (pos_ != s_.size()) fail("extra data");
          return done;
        }
        Open& top = open.back();
        const bool object = top.object;
        if (object) {
          // A repeated key keeps its first place and takes the last value.
          auto& members = top.members;
          if (members.size() == kIndexFrom) {
            for (std::size_t i = 0; i < members.size(); ++i)
              top.places.emplace(members[i].first, i);
          }
          std::size_t at = members.size();
          if (members.size() < kIndexFrom) {
            for (std::size_t i = 0; i < members.size(); ++i) {
              if (members[i].first == top.key) at = i;
            }
          } else {
            at = top.places.emplace(top.key, members.size()).first->second;
          }
          if (at == members.size()) {
            members.emplace_back(std::move(top.key), std::move(done));
          } else {
            members[at].second = std::move(done);
          }
        } else {
          top.value.push_back(std::move(done));
        }
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          if (object) top.key = member_name();
          break;
        }
        if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          done = top.close();
          open.pop_back();
          continue;
        }
        fail(object ? "expecting ',' or '}'" : "expecting ',' or ']'");
      }
    }
  }

 private:
  // Twice as deep as python3's reader goes by default (it stops short of 1,000 levels). Copies
  // and comparisons of a value still recurse, so the limit stays where they cannot exhaust a
  // thread's stack.
  static constexpr std::size_t kMaxDepth = 2000;
  // Objects with this many members get an index of their names.
  static constexpr std::size_t kIndexFrom = 32;

  [[noreturn]] void fail(const char* what) const { throw JsonParseError(what, pos_); }

  void skip_ws() {
    while (pos_ + 8 <= s_.size() && word_at(s_, pos_) == kOnes * ' ') pos_ += 8;  // indentation
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool take(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // `"name"` and the ':' after it.
  std::string member_name() {
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != '"') fail("expecting property name");
    std::string key = string();
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != ':') fail("expecting ':'");
    ++pos_;
    return key;
  }

  Json scalar() {
    if (pos_ >= s_.size()) fail("expecting value");
    if (s_[pos_] == '"') return string();
    if (take("null")) return nullptr;
    if (take("true")) return true;
    if (take("false")) return false;
    if (take("NaN")) return std::nan("");
    if (take("Infinity")) return HUGE_VAL;
    if (take("-Infinity")) return -HUGE_VAL;
    return number();
  }

  unsigned hex4() {
    if (pos_ + 4 > s_.size()) fail("invalid \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        fail("invalid \\u escape");
      }
    }
    pos_ += 4;
    return v;
  }

  std::string string() {
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fail("unterminated string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("invalid control character");
      if (c != '\\') {
        // The bytes up to the next quote, escape or control character, at once.
        std::size_t end = pos_ + 1;
        while (end + 8 <= s_.size() && !any_special(word_at(s_, end))) end += 8;
        while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' &&
               static_cast<unsigned char>(s_[end]) >= 0x20) {
          ++end;
        }
        out.append(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      if (++pos_ >= s_.size()) fail("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned long cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            unsigned low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          // A lone surrogate is kept in its three-byte form so that it is written back as it was.
          utf8::append(out, cp);
          break;
        }
        default:
          --pos_;
          fail("invalid escape");
      }
    }
  }

  Json number() {
    const std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') {
      pos_ = start;
      fail("expecting value");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    bool is_float = false;
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      ++pos_;
      digits();
      is_float = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      const std::size_t save = pos_;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) {
        pos_ = save;
      } else {
        is_float = true;
      }
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (!is_float) {
      if (std::int64_t i; std::from_chars(first, last, i).ec == std::errc()) return i;
      if (std::uint64_t u; std::from_chars(first, last, u).ec == std::errc()) return u;
      // Beyond 64 bits: kept exactly, as its text, to be written back unchanged.
      return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kBigInteger);
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Past the range of a double: an infinity of its sign, or a zero of its sign when tiny.
      const bool negative = text[0] == '-';
      const auto e = text.find_first_of("eE");
      const bool tiny = e != std::string_view::npos && text[e + 1] == '-';
      d = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
    } else if (ec != std::errc()) {
      fail("invalid number");
    }
    return d;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- writing

// The shortest digits that read back as the same double, with ".0" on a whole number; the
// exponent form ("1e+16", "1.5e-07") outside 1e-4 <= |x| < 1e16.
std::string float_repr(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  const int decpt = exp10 + 1;
  const int n = static_cast<int>(digits.size());
  if (decpt <= -4 || decpt > 16) {
    std::string mant = digits.substr(0, 1);
    if (n > 1) mant += "." + digits.substr(1);
    return fmt::format("{}{}e{}{:02d}", sign, mant, exp10 < 0 ? '-' : '+', std::abs(exp10));
  }
  if (decpt <= 0) return sign + "0." + std::string(-decpt, '0') + digits;
  if (decpt >= n) return sign + digits + std::string(decpt - n, '0') + ".0";
  return sign + digits.substr(0, decpt) + "." + digits.substr(decpt);
}

// "\uXXXX" with lower-case digits.
void append_escape(std::string& out, unsigned long unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char buf[6] = {'\\',
                       'u',
                       kHex[(unit >> 12) & 0xF],
                       kHex[(unit >> 8) & 0xF],
                       kHex[(unit >> 4) & 0xF],
                       kHex[unit & 0xF]};
  out.append(buf, sizeof buf);
}

bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void dump_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain_ascii(c)) {
      std::size_t end = i + 1;
      while (end + 8 <= s.size()) {
        const std::uint64_t w = word_at(s, end);
        if (any_special(w) | (w & kHigh) | any_equal(w, 0x7F)) break;
        end += 8;
      }
      while (end < s.size() && plain_ascii(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          append_escape(out, c);
      }
      continue;
    }
    const long cp = utf8::decode_one(s, i, /*allow_surrogates=*/true);
    if (cp < 0) throw JsonTypeError("text is not valid UTF-8 and has no JSON form");
    if (cp < 0x10000) {
      append_escape(out, static_cast<unsigned long>(cp));
    } else {
      const unsigned long v = static_cast<unsigned long>(cp) - 0x10000;
      append_escape(out, 0xD800 + (v >> 10));
      append_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

bool is_big_integer(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kBigInteger;
}

// A value that holds no other value; false for a container that has members.
bool dump_leaf(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case Json::value_t::number_float:
      out += float_repr(v.get<double>());
      return true;
    case Json::value_t::string:
      dump_string(out, v.get_ref<const std::string&>());
      return true;
    case Json::value_t::array:
      if (!v.empty()) return false;
      out += "[]";
      return true;
    case Json::value_t::object:
      if (!v.empty()) return false;
      out += "{}";
      return true;
    case Json::value_t::binary:
      if (is_big_integer(v)) {
        const auto& digits = v.get_binary();
        out.append(digits.begin(), digits.end());
        return true;
      }
      break;
    default:
      break;
  }
  throw JsonTypeError("value has no JSON form");
}

// Containers are written with a stack of their own, as they are read. The compact form puts
// everything on one line: ", " between items and members.
void dump(std::string& out, const Json& value, bool compact) {
  struct Open {
    const Json* value;
    std::size_t next;
  };
  std::vector<Open> open;
  const auto newline = [&](std::size_t level) {
    if (compact) return;
    out += '\n';
    out.append(level * 4, ' ');
  };
  const auto start = [&](const Json& v) {
    if (dump_leaf(out, v)) return;
    out += v.is_object() ? '{' : '[';
    open.push_back({&v, 0});
  };
  start(value);
  while (!open.empty()) {
    const Json& v = *open.back().value;
    const std::size_t i = open.back().next++;
    if (i == v.size()) {
      open.pop_back();
      newline(open.size());
      out += v.is_object() ? '}' : ']';
      continue;
    }
    if (i > 0) out += compact ? ", " : ",";
    newline(open.size());
    if (v.is_object()) {
      const auto& member = *(v.get_ref<const Json::object_t&>().begin() + static_cast<long>(i));
      dump_string(out, member.first);
      out += ": ";
      start(member.second);
    } else {
      start(v.get_ref<const Json::array_t&>()[i]);
    }
  }
}

// ---------------------------------------------------------------- an object's text in place

struct MemberSpan {
  std::size_t key, value, end;
};

// Checks that a text is byte for byte what dump() writes with an indent of 4 for an object, and
// finds its members. Anything a dump would write differently fails (the caller then reads and
// dumps the whole document): other white space, a string or number in another form, a float,
// NaN or an infinity, a repeated name at any level, nesting deeper than the reader takes.
class CanonicalScan {
 public:
  explicit CanonicalScan(std::string_view text) : s_(text) {}

  bool object(std::vector<MemberSpan>& members) {
    if (s_.empty() || s_[0] != '{') return false;
    struct Open {
      bool object;
      std::size_t names_from;  // this object's names in names_
    };
    std::vector<Open> open;
    std::size_t key = 0, value = 0;
    for (;;) {
      // A value starts here.
      if (at('{') || at('[')) {
        const bool obj = s_[pos_] == '{';
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == (obj ? '}' : ']')) {
          pos_ += 2;
        } else {
          if (open.size() >= kMaxDepth) return false;
          ++pos_;
          open.push_back({obj, names_.size()});
          if (!item(obj, open.size(), key, value)) return false;
          if (open.size() == 1) members.push_back({key, value, 0});
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value is complete; the containers it closes close too.
      for (;;) {
        if (open.empty()) return pos_ == s_.size();
        if (open.size() == 1) members.back().end = pos_;
        if (at(',')) {
          ++pos_;
          if (!item(open.back().object, open.size(), key, value)) return false;
          if (open.size() == 1) members.push_back({key, value, 0});
          break;
        }
        const Open top = open.back();
        open.pop_back();
        if (!newline(open.size()) || !at(top.object ? '}' : ']')) return false;
        ++pos_;
        if (top.object && !distinct_names(top.names_from)) return false;
      }
    }
  }

 private:
  static constexpr std::size_t kMaxDepth = 2000;  // as the reader's

  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // A line feed and the indentation of `level`.
  bool newline(std::size_t level) {
    const std::size_t width = 4 * level;
    if (!at('\n') || s_.size() - pos_ - 1 < width) return false;
    std::size_t i = pos_ + 1;
    const std::size_t end = i + width;
    for (; i + 8 <= end; i += 8) {
      if (word_at(s_, i) != kOnes * ' ') return false;
    }
    for (; i < end; ++i) {
      if (s_[i] != ' ') return false;
    }
    pos_ = end;
    return true;
  }

  // The start of an item at `level`: its line, and in an object its name and ": ".
  bool item(bool object, std::size_t level, std::size_t& key, std::size_t& value) {
    if (!newline(level)) return false;
    if (object) {
      key = pos_;
      if (!at('"') || !string()) return false;
      names_.push_back(s_.substr(key, pos_ - key));
      if (s_.substr(pos_, 2) != ": ") return false;
      pos_ += 2;
    }
    value = pos_;
    return true;
  }

  // A repeated name would be dumped once. Names in the one form a dump gives are equal exactly
  // when their bytes are.
  bool distinct_names(std::size_t from) {
    const auto first = names_.begin() + static_cast<long>(from);
    bool distinct = true;
    if (names_.size() - from < 32) {  // a record's few names: compared pairwise, no sort
      for (auto a = first; distinct && a != names_.end(); ++a) {
        for (auto b = a + 1; b != names_.end(); ++b) {
          if (a->size() == b->size() && *a == *b) {
            distinct = false;
            break;
          }
        }
      }
    } else {
      std::sort(first, names_.end());
      distinct = std::adjacent_find(first, names_.end()) == names_.end();
    }
    names_.erase(first, names_.end());
    return distinct;
  }

  bool scalar() {
    if (at('"')) return string();
    for (const std::string_view word : {"null", "true", "false"}) {
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return true;
      }
    }
    return integer();
  }

  // An integer as a dump writes it back: no "-0", no leading zero, no fraction or exponent
  // (floats are left to the whole dump). Beyond 64 bits its text is kept, so any length.
  bool integer() {
    const std::size_t start = pos_;
    if (at('-')) ++pos_;
    if (!(pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')) return false;
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ - start == 2) return false;  // "-0" is dumped as 0
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    return !(at('.') || at('e') || at('E') ||
             (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'));
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not what a dump writes
  }

  // A string as dump_string writes it: plain ASCII as it is, the short escapes, \u with lower
  // case digits for every other control character, DEL and all that is not ASCII.
  bool string() {
    ++pos_;
    for (;;) {
      // Plain bytes eight at a time, up to the first byte that is not (the lowest flagged byte
      // of a word is always a true one).
      while (pos_ + 8 <= s_.size()) {
        const std::uint64_t flagged = any_special(word_at(s_, pos_)) | (word_at(s_, pos_) & kHigh) |
                                      any_equal(word_at(s_, pos_), 0x7F);
        if (flagged) {
          pos_ += static_cast<std::size_t>(__builtin_ctzll(flagged)) / 8;
          break;
        }
        pos_ += 8;
      }
      if (pos_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') continue;
      if (c == '"') return true;
      if (c != '\\' || pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        continue;
      }
      if (e != 'u' || pos_ + 4 > s_.size()) return false;
      unsigned v = 0;
      for (int k = 0; k < 4; ++k) {
        const int d = hex_digit(s_[pos_ + k]);
        if (d < 0) return false;
        v = v << 4 | static_cast<unsigned>(d);
      }
      pos_ += 4;
      const bool short_form = v == '\b' || v == '\f' || v == '\n' || v == '\r' || v == '\t';
      if (!((v < 0x20 && !short_form) || v >= 0x7F)) return false;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> names_;  // the names of the open objects
};

}  // namespace

bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN is true
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return true;  // an integer beyond 64 bits is never 0
    default:
      return !v.empty();
  }
}

std::string json_dumps(const Json& value, std::size_t expected_size) {
  std::string out;
  out.reserve(expected_size + expected_size / 8);
  dump(out, value, /*compact=*/false);
  return out;
}

std::string json_dumps_compact(const Json& value) {
  std::string out;
  dump(out, value, /*compact=*/true);
  return out;
}

std::optional<std::string> json_big_integer_text(const Json& value) {
  if (!is_big_integer(value)) return std::nullopt;
  const auto& digits = value.get_binary();
  return std::string(digits.begin(), digits.end());
}

Json json_loads(std::string_view text) {
  if (!utf8::is_valid(text)) throw JsonEncodingError("JSON text is not valid UTF-8");
  return Parser(text).document();
}

std::optional<JsonObjectText> JsonObjectText::read(std::string_view text) {
  std::vector<MemberSpan> spans;
  if (!CanonicalScan(text).object(spans)) return std::nullopt;
  JsonObjectText doc(text);
  doc.members_.reserve(spans.size());
  for (const MemberSpan& m : spans) doc.members_.push_back({m.key, m.value, m.end});
  return doc;
}

std::optional<std::size_t> JsonObjectText::find(std::string_view quoted_name) const {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    if (text_.substr(m.key, m.value - 2 - m.key) == quoted_name) return i;
  }
  return std::nullopt;
}

Json JsonObjectText::member(std::string_view name) const {
  std::string quoted;
  dump_string(quoted, name);
  const auto i = find(quoted);
  if (!i) return nullptr;
  return json_loads(text_.substr(members_[*i].value, members_[*i].end - members_[*i].value));
}

std::string JsonObjectText::with_member(std::string_view name, const Json& value) const {
  Pieces p = with_member_pieces(name, value);
  std::string out;
  out.reserve(p.head.size() + p.middle.size() + p.tail.size());
  out.append(p.head).append(p.middle).append(p.tail);
  return out;
}

JsonObjectText::Pieces JsonObjectText::with_member_pieces(std::string_view name,
                                                          const Json& value) const {
  std::string quoted;
  dump_string(quoted, name);
  const auto i = find(quoted);
  // The member's new text, one level in.
  std::string dumped;
  if (!value.is_null()) {
    for (const char c : json_dumps(value)) {
      dumped += c;
      if (c == '\n') dumped.append(4, ' ');  // line feeds are never raw inside strings
    }
  }
  const auto kept = [&](std::size_t from, std::size_t to) { return text_.substr(from, to - from); };
  if (i && !value.is_null()) {  // replaced in place
    return {kept(0, members_[*i].value), std::move(dumped), kept(members_[*i].end, text_.size())};
  }
  if (i) {  // removed, with the line break (and comma) that went with it
    if (members_.size() == 1) return {{}, "{}", {}};
    if (*i + 1 < members_.size()) {
      // "\n" and the indentation before the next member's name
      return {kept(0, members_[*i].key - 5), {}, kept(members_[*i + 1].key - 5, text_.size())};
    }
    return {kept(0, members_[*i - 1].end), {}, kept(members_[*i].end, text_.size())};
  }
  if (!value.is_null()) {  // a new last member
    if (members_.empty()) return {{}, "{\n    " + quoted + ": " + dumped + "\n}", {}};
    return {kept(0, members_.back().end), ",\n    " + quoted + ": " + dumped,
            kept(members_.back().end, text_.size())};
  }
  return {text_, {}, {}};
}

}  // namespace velm
