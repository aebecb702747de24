/*
 * Decides from a package's name and file entries whether it is a printer or scanner driver, or a
 * DKMS one. Both decisions look at the name first and call `file_list` only when the name settles
 * nothing. The entry tests are plain text matches, held in one table for printers and one for
 * scanners; a single entry passing a single test is enough.
 */
#include "common/package/detection.h"

#include <algorithm>

#include "common/text/ascii.h"

namespace velm::detection {
namespace {

// Compared whole and case-sensitively; a name found here is a driver whatever files it has.
constexpr std::array<std::string_view, 17> kPrinterNames = {
    "epson-inkjet-printer-escpr2",  "epson-inkjet-printer-escpr",
    "epson-inkjet-printer-escpage", "epson-inkjet-printer-escpage-f",
    "epson-inkjet-printer-201401w", "epson-inkjet-printer-201207w",
    "epson-inkjet-printer-201214w", "epson-inkjet-printer-201215w",
    "epson-inkjet-printer-201311w", "epson-inkjet-printer-201312w",
    "epson-sc-p20500-ww",           "epson-sc-p20k10k-ww",
    "epson-sc-p7500p9500-ww",       "epson-sc-p8500d-ww",
    "epson-sc-t3100t5100-ww",       "epson-sc-t3400t5400-ww",
    "epson-sc-t7700d-ww",
};

bool contains(std::string_view entry, std::string_view part) {
  return entry.find(part) != std::string_view::npos;
}

// `dir` somewhere in the entry and, after it (an empty run allowed), the end ".ppd". The first
// place of `dir` leaves the most room for the suffix.
bool ppd_below(std::string_view entry, std::string_view dir) {
  const std::size_t at = entry.find(dir);
  // Checking the ending first guarantees four characters, so the subtraction cannot wrap.
  // "usr/share/ppd/.ppd" passes with an empty run: 18 - 4 >= 0 + 14.
  return at != std::string_view::npos && entry.ends_with(".ppd") &&
         entry.size() - 4 >= at + dir.size();
}

bool ppd_in_share(std::string_view e) { return ppd_below(e, "usr/share/ppd/"); }
// The leading slash is part of the match: "./usr/share/cups/model/a.ppd" passes, the same entry
// starting at "usr" does not.
bool ppd_in_model(std::string_view e) { return ppd_below(e, "/usr/share/cups/model/"); }
bool below_cups_lib(std::string_view e) { return contains(e, "/usr/lib/cups/"); }
bool lpd_filter(std::string_view e) { return contains(e, "/lpd/filter"); }
bool sane_share(std::string_view e) { return contains(e, "usr/share/sane"); }
bool below_sane_etc(std::string_view e) { return contains(e, "etc/sane.d/"); }
bool sane_lib(std::string_view e) { return contains(e, "usr/lib/sane"); }
// "libsane-", then any run, one character, and "so".
bool sane_backend(std::string_view e) {
  const std::size_t at = e.find("libsane-");
  // Eight characters of prefix plus the one required give `at + 9`. "libsane-x.so" matches with
  // "so" at 10; "libsane-so" does not, as the search starts at its last character.
  return at != std::string_view::npos && e.find("so", at + 9) != std::string_view::npos;
}

// False for an empty list of entries.
bool any_entry(const std::vector<std::string>& entries, const std::array<EntryTest, 4>& tests) {
  return std::any_of(tests.begin(), tests.end(), [&](EntryTest test) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& entry) { return test(entry); });
  });
}

}  // namespace

const std::array<EntryTest, 4> PRINTER_ENTRY = {ppd_in_share, ppd_in_model, below_cups_lib,
                                                lpd_filter};
const std::array<EntryTest, 4> SCANNER_ENTRY = {sane_share, below_sane_etc, sane_lib, sane_backend};

// The last nine characters must be "dkms", any one character, and "conf", as in "dkms.conf". The
// size check comes first because a shorter entry would wrap the unsigned subtraction and make
// substr throw.
bool dkms_entry(std::string_view e) {
  return e.size() >= 9 && e.substr(e.size() - 9, 4) == "dkms" && e.ends_with("conf");
}

bool is_driver(std::string_view name, const FileList& file_list) {
  // Must stay ahead of the entry tests, which could otherwise accept this package by its files.
  if (name == "wps-office") return false;
  if (std::find(kPrinterNames.begin(), kPrinterNames.end(), name) != kPrinterNames.end()) {
    return true;
  }
  const std::vector<std::string>& entries = file_list();
  return any_entry(entries, PRINTER_ENTRY) || any_entry(entries, SCANNER_ENTRY);
}

bool is_dkms_driver(std::string_view name, const FileList& file_list) {
  // Lower-cased first, so "DKMS" in any mix of case counts, anywhere in the name.
  if (contains(text::lower(name), "dkms")) return true;
  const std::vector<std::string>& entries = file_list();
  return std::any_of(entries.begin(), entries.end(),
                     [](const std::string& entry) { return dkms_entry(entry); });
}

}  // namespace velm::detection
