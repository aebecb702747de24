// Driver and DKMS detection: the decision table, and each entry test against its regular
// expression over a set of probe entries.
#include "common/package/detection.h"

#include <gtest/gtest.h>

#include <regex>

namespace velm::detection {
namespace {

using Strings = std::vector<std::string>;

// One package as the detector sees it, a name plus a file list, with the two answers expected.
// They are independent: "foo-dkms" with a PPD is both a driver and a DKMS package.
struct Row {
  std::string what;
  std::string name;
  Strings entries;
  bool driver;
  bool dkms;
};

// Each row stands beside a near miss where it can. "./usr/lib/cups" is no driver but
// "./usr/lib/cups/filter" is, because the pattern wants a slash after "cups". Printer names match
// by exact case, while "dkms" in a name matches in any case. The name "wps-office" overrules PPD
// entries for the driver answer only: its dkms.conf still makes it DKMS.
TEST(DetectionTest, DecidesByNameThenEntries) {
  const std::vector<Row> rows = {
      {"plain application", "foo", {"./usr", "./usr/bin", "./usr/bin/foo"}, false, false},
      {"PPD below usr/share/ppd", "foo", {"./usr/share/ppd/vendor/x.ppd"}, true, false},
      {"compressed PPD only", "foo", {"./usr/share/ppd/vendor/x.ppd.gz"}, false, false},
      {"PPD in the cups model directory", "foo", {"./usr/share/cups/model/x.ppd"}, true, false},
      {"cups directory alone", "foo", {"./usr/lib/cups"}, false, false},
      {"cups filter directory", "foo", {"./usr/lib/cups/filter"}, true, false},
      {"lpd filter", "foo", {"./opt/vendor/lpd/filter_x"}, true, false},
      {"sane share", "foo", {"./usr/share/sane"}, true, false},
      {"sane.d alone", "foo", {"./etc/sane.d"}, false, false},
      {"below sane.d", "foo", {"./etc/sane.d/dll.d"}, true, false},
      {"sane lib", "foo", {"./usr/lib/sane"}, true, false},
      {"multiarch sane backend",
       "foo",
       {"./usr/lib/x86_64-linux-gnu/sane/libsane-foo.so.1"},
       true,
       false},
      {"wps-office with PPDs", "wps-office", {"./usr/share/ppd/x.ppd"}, false, false},
      {"wps-office and a dkms.conf", "wps-office", {"./usr/src/x/dkms.conf"}, false, true},
      {"printer known by name, empty tree", "epson-inkjet-printer-escpr", {}, true, false},
      {"printer name with a capital", "Epson-inkjet-printer-escpr", {}, false, false},
      {"last printer name", "epson-sc-t7700d-ww", {}, true, false},
      {"dkms in the name, any case", "foo-DKMS", {}, false, true},
      {"dkms.conf in the tree", "foo", {"./usr/src/foo-1.0/dkms.conf"}, false, true},
      {"dkms_conf", "foo", {"./usr/src/foo/dkms_conf"}, false, true},
      {"dkms.conf.bak", "foo", {"./usr/src/foo/dkms.conf.bak"}, false, false},
      {"driver and dkms", "foo-dkms", {"./usr/share/ppd/x.ppd"}, true, true},
      {"unreadable package", "", {}, false, false},
  };
  for (const Row& row : rows) {
    // The explicit return type makes the lambda hand out row.entries itself; a deduced one would
    // drop the reference and return a copy of the vector.
    const FileList list = [&]() -> const Strings& { return row.entries; };
    EXPECT_EQ(is_driver(row.name, list), row.driver) << row.what;
    EXPECT_EQ(is_dkms_driver(row.name, list), row.dkms) << row.what;
  }
}

// The list is passed as a callable so that it is fetched only when the name leaves the question
// open; the counter in the callable shows whether that happened.
TEST(DetectionTest, NamesDecideWithoutTheFileList) {
  int reads = 0;
  const Strings none;
  const FileList list = [&]() -> const Strings& {
    ++reads;
    return none;
  };
  // Three names that settle the answer: one ruled out, one known printer, one containing "dkms".
  EXPECT_FALSE(is_driver("wps-office", list));
  EXPECT_TRUE(is_driver("epson-sc-p20500-ww", list));
  EXPECT_TRUE(is_dkms_driver("nvidia-dkms", list));
  EXPECT_EQ(reads, 0);
  // No name rule covers "foo", so the entries are needed, and one call must serve the whole
  // decision: a second fetch would make the count 2.
  EXPECT_FALSE(is_driver("foo", list));
  EXPECT_EQ(reads, 1);
}

// The probe entries: each pattern's hits and near misses.
const Strings kProbes = {"./usr/share/ppd/x.ppd",
                         "./usr/share/ppd/.ppd",
                         "./usr/share/ppd.ppd",
                         "./usr/share/ppd/x.ppd.gz",
                         "./usr/share/ppd/x.PPD",
                         "./opt/usr/share/ppd/a/b.ppd",
                         "usr/share/ppd/x.ppd",
                         "./usr/share/cups/model/x.ppd",
                         "usr/share/cups/model/x.ppd",
                         "./usr/share/cups/model/.ppd",
                         "./usr/share/cups/model.ppd",
                         "./usr/lib/cups",
                         "./usr/lib/cups/",
                         "./usr/lib/cups/filter/x",
                         "usr/lib/cups/filter",
                         "./usr/lib/cupsx/a",
                         "./a/lpd/filter",
                         "./a/lpd/filters/x",
                         "lpd/filter",
                         "./a/lpd/filte",
                         "./usr/share/sane",
                         "./usr/share/sanex",
                         "./usr/share/san",
                         "./etc/sane.d",
                         "./etc/sane.d/",
                         "./etc/sane.d/x",
                         "./usr/lib/sane",
                         "./usr/lib/x86_64-linux-gnu/sane/x",
                         "./libsane-x.so",
                         "./libsane-.so",
                         "./libsane-xso",
                         "./libsane-so",
                         "./libsane-/so",
                         "./x/libsane-foo.so.1",
                         "./libsanefoo.so",
                         "./usr/src/x/dkms.conf",
                         "./dkms.conf",
                         "dkms.conf",
                         "kms.conf",
                         "./dkmsXconf",
                         "./dkms.conf.bak",
                         "./dkms.confx",
                         "",
                         "./",
                         "./usr"};

// The regular expression is the reference and the entry test must give the same answer, hit or
// miss, on each probe, the empty string included.
TEST(DetectionTest, EntryTestsAgreeWithTheirPatterns) {
  // Pairs go by array index, so reordering PRINTER_ENTRY or SCANNER_ENTRY means reordering these
  // rows. Unescaped dots match any character: "./dkmsXconf" is a hit for dkms.conf$, and
  // "./libsane-xso" is one for the libsane pattern, while "./libsane-so" misses because nothing
  // stands between the hyphen and "so".
  const std::vector<std::pair<EntryTest, std::string>> tests = {
      {PRINTER_ENTRY[0], R"(.*usr/share/ppd/.*\.ppd$)"},
      {PRINTER_ENTRY[1], R"(.*/usr/share/cups/model/.*\.ppd$)"},
      {PRINTER_ENTRY[2], R"(.*/usr/lib/cups/)"},
      {PRINTER_ENTRY[3], R"(/lpd/filter.*)"},
      {SCANNER_ENTRY[0], R"(.*usr/share/sane)"},
      {SCANNER_ENTRY[1], R"(.*etc/sane.d/)"},
      {SCANNER_ENTRY[2], R"(.*usr/lib/sane)"},
      {SCANNER_ENTRY[3], R"(libsane-.*.so.*)"},
      {dkms_entry, R"(.*dkms.conf$)"},
  };
  for (const auto& [test, pattern] : tests) {
    const std::regex re(pattern);
    int hits = 0;
    for (const std::string& entry : kProbes) {
      // regex_search accepts a match anywhere in the entry, so only a closing $ ties a pattern to
      // an end: "./dkms.conf.bak" fails there.
      const bool expected = std::regex_search(entry, re);
      hits += expected;
      EXPECT_EQ(test(entry), expected) << pattern << " on \"" << entry << "\"";
    }
    // Without a hit, a test that returns false for everything would agree with its pattern and
    // pass, so a new pattern needs a matching probe in kProbes.
    EXPECT_GT(hits, 0) << pattern;
  }
}

}  // namespace
}  // namespace velm::detection
