// Reading an environment's dpkg database as the record steps need it: the version a status file
// holds for a package, and which package's file list holds a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::dpkg_db {

// The Version of the first stanza of the status text `status` whose Package line (at a line
// start) names exactly `name`, blanks at both ends removed; absent when there is no such stanza,
// or it has no Version line ending in a line feed. Bytes that are not UTF-8 are dropped first,
// and "\r\n" and "\r" count as line feeds.
std::optional<std::string> status_version(std::string_view status, std::string_view name);

// A file read inside a root, or why it could not be (the failure in the system's message form,
// "[Errno 2] No such file or directory: '<root>/<rel>'").
struct FileText {
  std::optional<std::string> text;
  std::string error;
};
FileText read_in_root(const std::string& root, const std::string& rel);

// The owners of `paths` ("/usr/share/applications/x.desktop"): for each, the first file
// "<name>.list" in name order in the directory `info` below `root` that holds the path as a
// whole line, as <name> up to any ":<arch>"; absent when none does. A missing directory holds
// no lists. `error` is set (and no owner found) when the directory or a list cannot be read.
struct Owners {
  std::vector<std::optional<std::string>> owner;  // one per path
  std::optional<std::string> error;
};
Owners list_owners(const std::string& root, const std::string& info,
                   const std::vector<std::string>& paths);

}  // namespace velm::dpkg_db
