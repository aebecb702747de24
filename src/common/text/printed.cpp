/*
 * Renders texts, lists, pairs and JSON values as Python-style literals. All forms append to one
 * output string, and print_value recurses through arrays and objects. Every text, including object
 * keys, goes through print_text, so quoting and escaping follow one rule throughout.
 */
#include "common/text/printed.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/text/utf8.h"

namespace velm::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points that have no visible form of their own: separators other than the blank, format
// characters, surrogates and the C1 controls.
bool invisible(unsigned long cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) ||
         (cp >= 0x205f && cp <= 0x2064) || cp == 0x3000 || cp == 0xfeff ||
         (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0xfff9 && cp <= 0xfffb);
}

void escape(std::string& out, unsigned long cp) {
  int digits = cp <= 0xff ? 2 : cp <= 0xffff ? 4 : 8;
  out += '\\';
  out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

// Appends text's printed form. Runs of printable ASCII other than the quote and the backslash
// (nearly every path and argument of a run's log lines) go in whole.
void print_text(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping: it's is printed as "it's", but a text
  // with both kinds goes in single quotes with its single quotes escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  out.reserve(out.size() + text.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t plain = i;
    while (plain < text.size()) {
      // Unsigned, so that bytes from 0x80 up compare as large values and leave the run for the
      // decoder below.
      const unsigned char c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x7f || c == static_cast<unsigned char>(quote) || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    const std::size_t start = i;
    const long cp = utf8::decode_one(text, i);
    // A byte that starts no valid sequence is shown by its own value, so a stray 0xFF prints as
    // \xff. Only that byte is escaped, and decoding resumes where decode_one left `i`.
    if (cp < 0) {
      escape(out, static_cast<unsigned char>(text[start]));
      continue;
    }
    if (cp == quote || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (invisible(static_cast<unsigned long>(cp))) {
      escape(out, static_cast<unsigned long>(cp));
    } else {
      // Copies the source bytes of the character as they stand, so visible non-ASCII text is not
      // escaped.
      out.append(text.substr(start, i - start));
    }
  }
  out += quote;
}

void print_value(std::string& out, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
      out += "None";
      break;
    case nlohmann::ordered_json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      break;
    case nlohmann::ordered_json::value_t::string:
      print_text(out, value.get_ref<const std::string&>());
      break;
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        print_value(out, item);
      }
      out += ']';
      break;
    }
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        print_text(out, key);
        out += ": ";
        print_value(out, item);
      }
      out += '}';
      break;
    }
    case nlohmann::ordered_json::value_t::number_float: {
      const double d = value.get<double>();
      // NaN and the infinities are handled first, so the code below formats only finite numbers.
      if (std::isnan(d)) {
        out += "nan";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
      } else {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
        // to_chars writes no terminating zero, so the string is bounded by `end`.
        std::string text(buf, end);
        // Keeps a float distinct from an integer: 3.0 is formatted as "3" and gets ".0" back,
        // while "1e+20" already shows its kind by the exponent.
        if (text.find_first_of(".en") == std::string::npos) text += ".0";
        out += text;
      }
      break;
    }
    default:
      out += value.dump();  // integers
  }
}

}  // namespace

std::string printed(std::string_view text) {
  std::string out;
  print_text(out, text);
  return out;
}

// Gives the same form as printed_json does for an array of texts; an empty list is "[]".
std::string printed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    print_text(out, items[i]);
  }
  out += ']';
  return out;
}

// The number stands bare and the text is quoted, so (2, "a") prints as (2, 'a').
std::string printed(const std::pair<int, std::string>& pair) {
  return "(" + std::to_string(pair.first) + ", " + printed(pair.second) + ")";
}

std::string printed_json(const nlohmann::ordered_json& value) {
  std::string out;
  print_value(out, value);
  return out;
}

}  // namespace velm::text
