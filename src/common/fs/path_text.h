// Paths as text: components, joining them back, and the directory part.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::files {

// A path's components: a leading "/" is one, empty and "." components are dropped, ".." is
// kept. "/tmp/x/" gives "/", "tmp", "x".
std::vector<std::string> components(std::string_view path);

// Components joined back ("/" first stays a bare root): the text of components[from, to).
std::string join_components(const std::vector<std::string>& parts, std::size_t from = 0,
                            std::size_t to = static_cast<std::size_t>(-1));

// The path without repeated separators, "." components and a trailing "/" ("" stays "").
std::string tidy(std::string_view path);

// `path` made absolute against `cwd` lexically: repeated separators, "." and a trailing "/"
// dropped and each ".." folded into the component before it (at the root it stays the root);
// links are not resolved. "" gives `cwd` itself.
std::string absolute(std::string_view path, std::string_view cwd);

// The text before the last "/", with the trailing "/" of that part removed unless it is all
// "/": "a/b" gives "a", "/a" gives "/", "a" gives "".
std::string dirname(std::string_view path);

// `path` below `root`, compared component by component (so /a/bc does not lie in /a/b): the
// components after the root's, joined; absent when `path` does not lie inside `root`.
std::optional<std::string> relative_to(std::string_view root, std::string_view path);

}  // namespace velm::files
