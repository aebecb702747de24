// Value texts in the GLib type-tag notation: 'text', ['a', 'b'], true, 42, 1.5.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ovconf2 {

using json = nlohmann::ordered_json;

// Prints a stored value of the given type tag ("b", "d", "i", "x", "u", "t", "s", "as").
std::string print_value(const json& value, const std::string& type);

// Parses a data text as a value of that type tag; absent when it does not parse or does not fit
// the type's width.
std::optional<json> parse_value(std::string_view text, const std::string& type);

// True when the stored value has the shape of the type tag (and fits its width).
bool fits_type(const json& value, const std::string& type);

}  // namespace ovconf2
