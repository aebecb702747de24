// The printed form of values in log lines: texts in single quotes, lists in brackets, maps in
// braces, pairs in parentheses, with ", " between items.
#pragma once

#include <concepts>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::text {

// 'text', or "text" when it holds a single quote and no double quote; backslashes, the quote,
// control characters and invisible code points are escaped (\n, \t, \r, \xNN, \uNNNN).
std::string printed(std::string_view text);
// ['a', 'b']; [] when empty.
std::string printed(const std::vector<std::string>& items);
// (0, 'output'): a command's status and output.
std::string printed(const std::pair<int, std::string>& pair);
// Lists as [...], objects as {'key': value} in member order, texts as above, true, false and
// null as True, False and None, numbers as written.
// (A template, so that a text or a list never converts to a JSON value on the way here.)
std::string printed_json(const nlohmann::ordered_json& value);
template <class J>
requires std::same_as<J, nlohmann::ordered_json> std::string printed(const J& value) {
  return printed_json(value);
}

}  // namespace velm::text
