// Relation fields of a control file turned into relation entries.
#include "install/depsort/dep_sort.h"
#include "install/depsort/text.h"

namespace velm::depsort {

namespace {

// The first character must be a letter or digit; "+", "-" and "." may follow. "libstdc++6" passes,
// while "foo bar" and the empty string do not.
bool valid_conflict_name(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (name.empty() || !alnum(name[0])) return false;
  for (char c : name) {
    if (!alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

// Reads only the start of each piece, which is what limits it to the first alternative: from "a
// (>= 1) | b" it takes a with ">= 1" and never looks at the rest. The name is not checked against
// the character rules used for conflicts.
std::vector<RelationEntry> DepSort::parse_depends(
    const std::optional<std::string>& depends_str) const {
  std::vector<RelationEntry> result;
  if (!depends_str || depends_str->empty()) return result;
  for (const std::string& piece : split_separators(strip(*depends_str), true)) {
    if (piece.empty()) continue;
    // The name runs to the first blank or "("; a "(...)" after optional blanks is the version.
    std::size_t end = 0;
    while (end < piece.size() && !is_space(piece[end]) && piece[end] != '(') ++end;
    // A piece that starts with a blank or "(" has no name and yields no entry.
    if (end == 0) continue;
    std::string name(strip(std::string_view(piece).substr(0, end)));
    std::optional<std::string> version;
    std::size_t open = end;
    while (open < piece.size() && is_space(piece[open])) ++open;
    if (open < piece.size() && piece[open] == '(') {
      std::size_t close = piece.find(')', open + 1);
      // "foo ()" and an unclosed "foo (" keep the entry but leave it without a version.
      if (close != std::string::npos && close > open + 1) {
        version = piece.substr(open + 1, close - open - 1);
      }
    }
    // Needed for alternatives written without blanks: "a|b" is read as one name above and cut to
    // "a" here.
    if (std::size_t bar = name.find('|'); bar != std::string::npos) {
      name = std::string(strip(std::string_view(name).substr(0, bar)));
    }
    if (!name.empty()) result.push_back({std::move(name), std::move(version)});
  }
  return result;
}

// Goes over the text twice, once for the name and once for the version: "foo (<< 2.0)" gives foo
// and "<< 2.0". A name that breaks the rules of valid_conflict_name yields nullopt, and the caller
// drops it.
std::optional<RelationEntry> DepSort::_extract_package_from_dep(std::string_view dep_str) const {
  const std::string_view text = strip(dep_str);
  // The name is the text without any "(...)" group and the blanks before it.
  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      std::size_t close = text.find(')', i + 1);
      // A "(" without its ")" does not get here; it is copied into the name, which then fails the
      // check below.
      if (close != std::string_view::npos) {
        while (!name.empty() && is_space(name.back())) name.pop_back();
        // The loop's own increment steps past the ")".
        i = close;
        continue;
      }
    }
    name += text[i];
  }
  name = std::string(strip(name));
  if (!valid_conflict_name(name)) return std::nullopt;
  // The version is the first non-empty "(...)" group.
  std::optional<std::string> version;
  for (std::size_t i = text.find('('); i != std::string_view::npos; i = text.find('(', i + 1)) {
    std::size_t close = text.find(')', i + 1);
    if (close == std::string_view::npos) break;
    // An empty "()" is skipped and the search goes on, so "foo () (<< 2)" still gets "<< 2".
    if (close > i + 1) {
      version = std::string(strip(text.substr(i + 1, close - i - 1)));
      break;
    }
  }
  return RelationEntry{std::move(name), std::move(version)};
}

std::vector<RelationEntry> DepSort::_parse_dependency_field(std::string_view field_str) const {
  std::vector<RelationEntry> result;
  std::string lowered;
  for (char c : field_str) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (lowered.empty() || lowered == "none" || lowered == "<none>") return result;

  std::vector<std::string> items;
  std::string item;
  int depth = 0;  // may go negative on an unmatched ")"
  // A comma separates items only outside parentheses, so one inside a "(...)" group stays part of
  // its item.
  for (char c : field_str) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      items.emplace_back(strip(item));
      item.clear();
      continue;
    }
    item += c;
  }
  // The last item has no comma after it, so it is added here unless blank.
  if (!strip(item).empty()) items.emplace_back(strip(item));

  auto add = [&](std::string_view part) {
    std::optional<RelationEntry> entry = _extract_package_from_dep(part);
    if (!entry) return;
    // Name and version must both match to count as seen: "a | a" is stored once, while "a (<< 1),
    // a (>> 3)" keeps both entries.
    for (const RelationEntry& seen : result) {
      if (seen == *entry) return;
    }
    result.push_back(std::move(*entry));
  };
  for (const std::string& it : items) {
    if (it.empty()) continue;
    if (it.find('|') == std::string::npos) {
      add(it);
      continue;
    }
    std::size_t start = 0;
    // Each pass adds the text before one bar, and the call after the loop adds what follows the
    // last. An empty part, as in "a||b", has no valid name and adds nothing.
    for (std::size_t bar; (bar = it.find('|', start)) != std::string::npos; start = bar + 1) {
      add(strip(std::string_view(it).substr(start, bar - start)));
    }
    add(strip(std::string_view(it).substr(start)));
  }
  return result;
}

}  // namespace velm::depsort
