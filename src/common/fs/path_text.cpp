/*
 * Splits path text into components and joins them back; tidying, making absolute and comparing
 * with a root are built on that pair, while the directory part is cut from the raw text. A leading
 * slash travels as the component "/", which keeps absolute and relative paths apart after the
 * split.
 */
#include "common/fs/path_text.h"

#include <algorithm>

namespace velm::files {

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

std::string join_components(const std::vector<std::string>& parts, std::size_t from,
                            std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < parts.size() && k < to; ++k) {
    if (parts[k] == "/") {
      // The root brings its own separator, so "/" and "tmp" join to "/tmp".
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[k];
  }
  return out;
}

std::string tidy(std::string_view path) { return join_components(components(path)); }

std::string absolute(std::string_view path, std::string_view cwd) {
  std::vector<std::string> folded{"/"};
  auto fold = [&folded](std::string_view text) {
    for (auto& part : components(text)) {
      if (part == "/") {
        folded.resize(1);
      } else if (part == "..") {
        // The first entry, "/", is never popped. With cwd "/a/b", the path "../../../c" pops "b"
        // and "a", ignores the third "..", and gives "/c".
        if (folded.size() > 1) folded.pop_back();
      } else {
        folded.push_back(std::move(part));
      }
    }
  };
  if (!path.starts_with('/')) fold(cwd);
  fold(path);
  return join_components(folded);
}

std::string dirname(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string head(path.substr(0, slash + 1));
  if (head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return head;
}

std::optional<std::string> relative_to(std::string_view root, std::string_view path) {
  const auto r = components(root);
  const auto p = components(path);
  // The size test must come first, because std::equal reads as many components from p as r holds.
  // Equal paths pass and give "".
  if (p.size() < r.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  return join_components(p, r.size());
}

}  // namespace velm::files
