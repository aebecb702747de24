// Which packages are printer, scanner or DKMS drivers: by name, and by the entries of the
// extracted tree ("./usr/share/ppd/x.ppd").
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::detection {

using EntryTest = bool (*)(std::string_view entry);

// Each test says whether an entry holds one of the shapes that mark a driver, tried in this
// order: a PPD below usr/share/ppd, a PPD below /usr/share/cups/model, anything below
// /usr/lib/cups/, a path holding /lpd/filter.
extern const std::array<EntryTest, 4> PRINTER_ENTRY;
// usr/share/sane, etc/sane.d/ (something below it), usr/lib/sane, a libsane-*so* library.
extern const std::array<EntryTest, 4> SCANNER_ENTRY;
// An entry ending in "dkms", any one character, "conf".
bool dkms_entry(std::string_view entry);

// The file list is asked for only when the name does not decide: its first read fixes it.
using FileList = std::function<const std::vector<std::string>&()>;

// Never "wps-office"; one of the printer packages known by name; else a printer entry, then a
// scanner entry.
bool is_driver(std::string_view name, const FileList& file_list);
// "dkms" in the lower-cased name, else a DKMS configuration among the entries.
bool is_dkms_driver(std::string_view name, const FileList& file_list);

}  // namespace velm::detection
