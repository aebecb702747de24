// The filter lines of PPD files, rewritten as bytes: the whitelist's rewrite of exported PPDs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace velm {

// Rewrites the filter lines (*cupsFilter, *cupsFilter2, *cupsPreFilter) of `ppd_file_path`. With
// `toReplace` and `replaceTo` both given (texts), the program field's beginning `toReplace` becomes
// `replaceTo`, inserted literally; otherwise every absolute filter program is cut to its base name.
// The file is written with LF line ends through a temporary file and a rename (owner and mode kept)
// when something matched. With `backup`, "<ppd>.bak" keeps the old content, mode and times, and a
// failure restores the file from it. Prints its messages; returns whether the file was written.
bool modify_ppd_filters_to_basename(const std::string& ppd_file_path, bool backup = true,
                                    const Json& toReplace = nullptr,
                                    const Json& replaceTo = nullptr);

namespace ppd {

// Where the printer-driver export puts a driver's CUPS data files on the host.
inline constexpr const char* EXPORTED_CUPS_DIR = "/opt/system/resource/cups";

// Base-name mode on LF text: every filter value whose program word is absolute gets the
// program's base name, the words joined by single blanks. `count` is the number of values
// matched, changed or not.
std::string filters_to_basename(std::string_view text, std::size_t& count);
// Replacement mode on LF text: in each filter line `<keyword>:<blanks>"<types> <cost>
// <to_replace>...` ending in a double quote, `to_replace` becomes `replace_to`. `count` is the
// number of lines.
std::string replace_filter_prefix(std::string_view text, std::string_view to_replace,
                                  std::string_view replace_to, std::size_t& count);

}  // namespace ppd
}  // namespace velm
