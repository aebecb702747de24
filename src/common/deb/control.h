// The control fields of one .deb, read in process, with the values that `dpkg-deb -f` prints;
// and the names its data member holds.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::deb {

// A .deb that cannot be read, or control data that dpkg would refuse; what() says why (the
// caller adds the path).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The control paragraph of a package. Nothing is cached across objects: Control::read opens the
// file anew each time, so a path whose file is swapped gives the new file's fields.
//
// Values are those `dpkg-deb -f <deb> <Field>` prints, without the final line feed:
// - Package (lower-cased), Version and the relation fields (Depends, Pre-Depends, Recommends,
//   Suggests, Breaks, Conflicts, Enhances, Provides, Replaces) are checked as dpkg checks them
//   and written in dpkg's canonical form ("a (>= 1), b | c");
// - any other field keeps its text: the first line without leading blanks, continuation lines
//   as they stand, trailing white space of the whole value removed.
// Where dpkg refuses the paragraph (no Package or Version, a bad name, version or relation, a
// duplicate field, a second paragraph), reading throws Error.
class Control {
 public:
  // Reads <deb>: the ar archive, its control.tar (plain, gz, xz or zst), its "control" member.
  static Control read(const std::filesystem::path& deb);
  // Parses the text of a control file.
  static Control parse(std::string_view text);

  // The field's value (the name is compared without regard to case), or nullopt when the
  // paragraph has no such field (dpkg-deb then prints an empty line).
  std::optional<std::string> field(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;  // name as written, value
};

// One field of <deb>, read anew: Control::read(deb).field(name).
std::optional<std::string> field(const std::filesystem::path& deb, std::string_view name);

// The path names of the entries of <deb>'s data member (data.tar, plain or compressed with gz,
// xz, zst, bz2 or lzma), as the archive holds them ("./usr/bin/x"), in archive order. The whole
// member is read, so a damaged or truncated file throws Error as dpkg would refuse it. An xz
// member's blocks are decoded on up to `threads` threads.
std::vector<std::string> data_paths(const std::filesystem::path& deb, unsigned threads = 1);

}  // namespace velm::deb
