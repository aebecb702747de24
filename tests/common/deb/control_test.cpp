// The in-process control reader against dpkg-deb -f on real .deb files, and its failures.
#include "common/deb/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>

#include "common/deb/version.h"
#include "common/text/lines.h"
#include "support/deb_fixture.h"
#include "support/fresh_process.h"
#include "support/support.h"

namespace velm::deb {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// dpkg-deb --build without its checks, so that the control text reaches the archive as written.
fs::path raw_deb(const TempDir& dir, const std::string& name, const std::string& control,
                 const std::string& compression = "none") {
  // The stage holds only the tree that gets packed; the archive goes into the caller's `dir`, so
  // the returned path is good as long as that directory exists.
  TempDir stage("velm-deb-stage");
  test::write_file(stage / "DEBIAN/control", control);
  fs::path deb = dir / (name + ".deb");
  auto [status, out] = test::run({"dpkg-deb", "--nocheck", "-Z" + compression, "--root-owner-group",
                                  "--build", stage.path().string(), deb.string()});
  // A failed build throws instead of returning a path. Otherwise a row whose archive was never
  // made would look like one that the reader rightly refuses.
  if (status != 0) throw std::runtime_error("dpkg-deb --build: " + out);
  return deb;
}

// What dpkg-deb -f prints on standard output for one field, and its exit status.
std::pair<int, std::string> dpkg_field(const fs::path& deb, const std::string& field) {
  // The braces put dpkg-deb and its redirection in one group, so its messages are dropped and
  // `out` holds only the field. The path stands in single quotes and so must not contain one.
  auto [status, out] =
      test::sh("{ dpkg-deb -f '" + deb.string() + "' '" + field + "' 2>/dev/null; }");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return {status, out};
}

// The cast to unsigned char is needed because std::tolower is undefined for the negative values a
// plain char may have.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// All fields at once (one dpkg-deb run): dpkg-deb prints "Name: value" lines with the
// continuation lines after them; keyed by the lower-cased name.
// The status is dpkg-deb's: non-zero where it refuses the control data.
std::pair<int, std::map<std::string, std::string>> dpkg_fields(
    const fs::path& deb, const std::vector<std::string>& fields) {
  // Several fields must be asked for at once: given a single field, dpkg-deb prints the bare value
  // without its name, and the parsing below needs the "Name:" in front.
  std::string cmd = "{ dpkg-deb -f '" + deb.string() + "'";
  for (const std::string& f : fields) cmd += " '" + f + "'";
  auto [status, out] = test::sh(cmd + " 2>/dev/null; }");
  std::map<std::string, std::string> values;
  // Points at the value stored last, so that continuation lines can be added to it. Inserting into
  // a std::map does not move its elements, so the pointer stays good as later fields arrive.
  std::string* current = nullptr;
  std::size_t pos = 0;
  while (pos < out.size()) {
    // For a last line without a line feed `eol` is npos: the count `eol - pos` is then huge,
    // substr stops at the end of the text, and `pos` is set to the size to end the loop.
    std::size_t eol = out.find('\n', pos);
    std::string line = out.substr(pos, eol - pos);
    pos = eol == std::string::npos ? out.size() : eol + 1;
    // A continuation keeps its leading blank and is joined with a line feed, so "X-Multi: first"
    // followed by " second line" becomes "first\n second line".
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && current != nullptr) {
      *current += "\n" + line;
      continue;
    }
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    // Just the one space that dpkg-deb prints after the colon goes; further blanks belong to the
    // value and must count in the comparison.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    // The assignment yields the string inside the map, so `current` points there and not at the
    // local `value`, which dies with this turn of the loop.
    current = &(values[lower(line.substr(0, colon))] = value);
  }
  return {status, values};
}

// The lower-case "depends" beside "Depends" checks that the reader ignores case in names, and
// "Missing" occurs in no row, so it covers a field that is absent everywhere.
const std::vector<std::string> kFields = {
    "Package",        "Version",   "Architecture", "Installed-Size", "Depends",    "Pre-Depends",
    "Provides",       "Conflicts", "Breaks",       "Replaces",       "Recommends", "Description",
    "Python-Version", "X-Multi",   "depends",      "Missing"};

// One control text as written into the archive. `what` labels failures, and `compression` is
// handed to dpkg-deb's -Z option.
struct Row {
  std::string what;
  std::string control;
  std::string compression = "none";
};

// The table holds no expected results: dpkg-deb decides each row. Where it exits non-zero,
// Control::read must throw; where it accepts the text, every name in kFields must have the same
// value in both.
TEST(ControlTest, FieldsMatchDpkgDeb) {
  // Ends in a line feed, so whatever a row appends starts a new field.
  const std::string head = "Package: foo\nVersion: 1.0\nArchitecture: all\nMaintainer: m <m@x>\n";
  const std::vector<Row> rows = {
      {"epoch and size",
       "Package: foo\nVersion: 2:1.0-1\nArchitecture: amd64\nInstalled-Size: 12\n"
       "Description: d\n"},
      {"gzip member", head + "Depends: a (>= 1)\nDescription: d\n", "gzip"},
      {"zstd member", head + "Depends: a (>= 1)\nDescription: d\n", "zstd"},
      {"xz member", head + "Depends: a (>= 1)\nDescription: d\n", "xz"},
      {"relations in odd spacing",
       head + "Depends: a(>=1),b |c ,  d:any (<<2),\n e\nPre-Depends:   libc6  (>= 2.1)   \n"
              "Provides: v1, v2 (= 1.0)\nConflicts: zz (> 1)\nReplaces: q:amd64\n"
              "Recommends: a|b\nDescription: d\n"},
      {"obsolete operators", head +
                                 "Depends: a (> 1), b (< 2), c (1.0), d:AMD64, e (>=1:2-0), F_g\n"
                                 "Description: d\n"},
      {"epoch 0 and upper case", "Package: Foo\nVersion: 0:1.0\ndepends: a\nDescription: d\n"},
      {"Python-Version and a description line",
       "Package: real\nPython-Version: 3.11\nVersion: 1.0\nDescription: x\n Package: evil\n"
       " Version: 9\n"},
      {"continuation lines",
       head + "X-Multi:   first  \n second line\n .\n third  \nDescription: d\n"},
      {"empty relation", head + "Depends:\nDescription: d\n"},
      {"carriage returns", "Package: a\r\nVersion: 1\r\nDescription: d\r\n"},
      {"blank lines around", "\n\nPackage: a\nVersion: 1\n\n\n"},
      {"no Package", "Version: 1\nDescription: x\n"},
      {"no Version", "Package: a\nDescription: x\n"},
      {"version with a slash", "Package: a\nVersion: 1.0/../x\n"},
      {"empty revision", "Package: a\nVersion: 1.0-\n"},
      {"name with a semicolon", "Package: p;x\nVersion: 1\n"},
      {"alternatives in Provides", head + "Provides: a | b\n"},
      {"empty relation in a list", head + "Depends: a,,b\n"},
      {"trailing comma", head + "Depends: a,\n"},
      {"version unterminated", head + "Depends: a (>= 1\n"},
      {"bad relationship", head + "Depends: a (>< 1)\n"},
      {"bad architecture", head + "Depends: a:x_y\n"},
      {"duplicate field", "Package: a\nPackage: b\nVersion: 1\n"},
      {"second paragraph", "Package: a\nVersion: 1\n\nPackage: b\n"},
      {"continuation first", " x\nPackage: a\nVersion: 1\n"},
      {"line without colon", "Package: a\nVersion: 1\nnocolon\n"},
  };
  // Declared before the futures on purpose. A future from std::async waits for its task when
  // destroyed, and locals go in reverse order, so no task still runs when `dir` and `rows` go
  // away, even if the test leaves early.
  TempDir dir("velm-deb-fields");
  // Building and asking dpkg-deb spawn several processes a row: run the rows side by side.
  std::vector<std::future<std::pair<fs::path, std::pair<int, std::map<std::string, std::string>>>>>
      oracle;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // launch::async forces a thread of its own; the default policy may put the work off until
    // get() and run the rows one after another. `i` is copied because the loop changes it while
    // tasks run; the rest is shared by reference and only read.
    oracle.push_back(std::async(std::launch::async, [&, i] {
      // The row number in the name keeps tasks that run at the same time from writing the same
      // archive.
      fs::path deb = raw_deb(dir, "row" + std::to_string(i), rows[i].control, rows[i].compression);
      return std::pair{deb, dpkg_fields(deb, kFields)};
    }));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // get() waits for this row and rethrows what raw_deb threw in the task, so a failed build
    // fails the test. It may be called only once per future.
    auto [deb, answer] = oracle[i].get();
    auto& [status, expected] = answer;
    // dpkg-deb refused the control data, so it has no fields to compare and the reader has to
    // refuse it too.
    if (status != 0) {
      EXPECT_THROW(Control::read(deb), Error) << rows[i].what;
      continue;
    }
    Control control = Control::read(deb);
    for (const std::string& f : kFields) {
      // expected[] adds an empty string for a field dpkg-deb did not print, which matches
      // value_or("") for an absent one. An empty and an absent field therefore look alike here;
      // AbsentFieldIsNotEmptyField tells them apart.
      EXPECT_EQ(control.field(f).value_or(""), expected[lower(f)]) << rows[i].what << ": " << f;
    }
  }
}

// An empty field gives an empty string, an absent one nullopt. With nothing after its colon,
// X-Empty still keeps the line feed before its continuation, hence "\n more".
TEST(ControlTest, AbsentFieldIsNotEmptyField) {
  Control c = Control::parse("Package: a\nVersion: 1\nX-Empty:\n more\nDepends:\n");
  EXPECT_EQ(c.field("Depends"), "");
  EXPECT_EQ(c.field("X-Empty"), "\n more");
  EXPECT_EQ(c.field("Pre-Depends"), std::nullopt);
}

// Each archive breaks one thing: the file is absent, cut in half, plain text, or an ar archive
// whose members are missing or in the wrong order.
TEST(ControlTest, UnreadableFilesThrow) {
  TempDir dir("velm-deb-bad");
  // Built with xz so that `ar x` yields the control.tar.xz and data.tar.xz that the script below
  // names.
  fs::path good = raw_deb(dir, "good", "Package: a\nVersion: 1\n", "xz");
  std::string bytes = test::read_file(good);
  test::write_file(dir / "truncated.deb", bytes.substr(0, bytes.size() / 2));
  test::write_file(dir / "text.deb", "Package: a\nVersion: 1\n");
  test::write_file(dir / "debian-binary", "2.0\n");
  test::write_file(dir / "other", "x");
  // `ar rc` stores members in the order given: data-first has the data before the control member,
  // wrong-first starts with something other than debian-binary, and no-control leaves the control
  // member out.
  ASSERT_EQ(test::sh("cd '" + dir.path().string() +
                     "' && ar x good.deb && "
                     "ar rc data-first.deb debian-binary data.tar.xz control.tar.xz && "
                     "ar rc wrong-first.deb other control.tar.xz && "
                     "ar rc no-control.deb debian-binary data.tar.xz")
                .first,
            0);
  for (const char* name : {"missing.deb", "truncated.deb", "text.deb", "data-first.deb",
                           "wrong-first.deb", "no-control.deb"}) {
    EXPECT_THROW(Control::read(dir / name), Error) << name;
    // dpkg-deb has to fail on the same file, which keeps this list from asking more of the reader
    // than dpkg-deb itself does.
    EXPECT_NE(dpkg_field(dir / name, "Package").first, 0) << name;
  }
}

// Reads each package named on the command line, one line each: its Package, or the error.
VELM_FRESH_CASE(read_packages) {
  for (const std::string& deb : args) {
    // Caught per file, so that one unreadable package does not end the loop. The exit status stays
    // 0 either way, and the caller tells failure from success by the "error: " line.
    try {
      // The temporary string lives until the whole printf call is over, so its c_str() is still
      // good there. "?" stands for a package without the field.
      std::printf("%s\n", Control::read(deb).field("Package").value_or("?").c_str());
    } catch (const Error& e) {
      std::printf("error: %s\n", e.what());
    }
  }
  return 0;
}

// The decompressors are opened on first use from inside libarchive: one that cannot be loaded
// fails the read of its packages with an error, as a damaged file does, and the others still read.
TEST(ControlTest, DecompressorThatCannotBeLoadedFailsTheRead) {
  TempDir dir("velm-deb-no-zstd");
  // The zstd package is passed first and the gzip one second, so the second line of output shows
  // that the process still reads after the failed load.
  const fs::path zstd = raw_deb(dir, "zstd", "Package: z\nVersion: 1\n", "zstd");
  const fs::path gzip = raw_deb(dir, "gzip", "Package: g\nVersion: 1\n", "gzip");
  // The loader looks in LD_LIBRARY_PATH first: there it finds a file that is no library.
  test::write_file(dir / "libzstd.so.1", "not a library");
  // setenv may invalidate the pointer that getenv returned, so the text is copied first.
  // Afterwards `old` serves only to tell whether the variable was set.
  const char* old = std::getenv("LD_LIBRARY_PATH");
  const std::string kept = old ? old : "";
  ::setenv("LD_LIBRARY_PATH", dir.path().c_str(), 1);
  // This needs a new process: the loader takes LD_LIBRARY_PATH at program start, so changing it
  // here has no effect on libraries this process loads.
  const auto [status, out] = test::run_fresh("read_packages", {zstd.string(), gzip.string()});
  // A variable that was not set is removed again instead of being left empty. This comes before
  // the checks and the last run, which needs the real library.
  if (old) {
    ::setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
  EXPECT_EQ(status, 0) << out;
  // The expected output is "error: ..." for the zstd package and then "g" on a line of its own for
  // the gzip one.
  EXPECT_TRUE(out.starts_with("error: ")) << out;
  EXPECT_TRUE(out.ends_with("\ng\n")) << out;
  // The same archive reads well once the path is restored, so the failure above came from the
  // library and not from the package.
  EXPECT_EQ(test::run_fresh("read_packages", {zstd.string()}).output, "z\n");
}

// Both reads happen in one process and on one path. An answer remembered by path would still say
// "one" after the rename.
TEST(ControlTest, EachReadSeesTheFileNowAtThePath) {
  TempDir dir("velm-deb-swap");
  fs::path one = raw_deb(dir, "one", "Package: one\nVersion: 1\n");
  fs::path two = raw_deb(dir, "two", "Package: two\nVersion: 2\n");
  fs::path at = dir / "velm-tmp.deb";
  fs::copy_file(one, at);
  EXPECT_EQ(field(at, "Package"), "one");
  // The rename replaces the file at `at` in one step, so the path then names the other archive.
  fs::rename(two, at);
  EXPECT_EQ(field(at, "Package"), "two");
  EXPECT_EQ(field(at, "Version"), "2");
}

// The names of the data member against tar's listing of what dpkg-deb hands it, for each
// compression dpkg-deb builds, and the line feed that dpkg-deb refuses to build but tar holds.
TEST(DataPathsTest, NamesMatchTheDataTar) {
  TempDir dir("velm-deb-data");
  TempDir stage("velm-deb-data-stage");
  test::write_file(stage / "DEBIAN/control", "Package: a\nVersion: 1\nArchitecture: all\n");
  test::write_file(stage / "usr/bin/a", "x");
  test::write_file(stage / "usr/share/doc/a/copyright", "y");
  // `tar -t` lists a link by its own name without its target, so data_paths has to do the same.
  fs::create_symlink("../bin/a", stage / "usr/share/a-link");
  for (const char* compression : {"none", "gzip", "xz", "zstd"}) {
    SCOPED_TRACE(compression);
    const fs::path deb = dir / (std::string(compression) + ".deb");
    ASSERT_EQ(test::run({"dpkg-deb", "-Z" + std::string(compression), "--root-owner-group",
                         "--build", stage.path().string(), deb.string()})
                  .first,
              0);
    const auto [status, listing] =
        test::sh("dpkg-deb --fsys-tarfile '" + deb.string() + "' | tar -t");
    ASSERT_EQ(status, 0);
    std::vector<std::string> expected;
    std::size_t from = 0;
    // Splits at each line feed, and text after the last one would be dropped. That works here
    // because none of the staged names holds a line feed; the one that does is checked apart
    // below.
    for (std::size_t end; (end = listing.find('\n', from)) != std::string::npos; from = end + 1) {
      expected.push_back(listing.substr(from, end - from));
    }
    EXPECT_EQ(data_paths(deb), expected);
    EXPECT_EQ(expected.size(), 9u) << listing;
  }
  test::DebSpec odd{"velm-odd"};
  odd.files = {{"/usr/share/velm-odd/two\nlines", "x"}};
  const std::vector<std::string> paths = data_paths(test::build_deb_by_hand(odd, dir.path()));
  // The name must come back with the "./" in front and a real line feed inside, neither escaped
  // nor split in two.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "./usr/share/velm-odd/two\nlines"), paths.end());
}

// A package whose data.tar.xz holds many blocks (as dpkg-deb writes a large one), built by
// hand: its files of random bytes keep the blocks apart. `edit` changes data.tar.xz first.
fs::path blocky_deb(const TempDir& dir, const std::string& name, const std::string& edit = "") {
  // A work directory for each name lets one test build several such packages side by side in
  // `dir`.
  const fs::path work = dir / ("work-" + name);
  fs::create_directories(work / "stage/usr/share/blocky");
  // 24 files of 6000 bytes take 24 * (512 + 6144) bytes in the tar. With the directories and tar's
  // padding that makes 163840 bytes, or ten blocks of 16 KiB.
  std::string bytes(6000, '\0');
  unsigned state = 99;
  for (int f = 0; f < 24; ++f) {
    // The fixed seed gives the same bytes on every run. Unsigned arithmetic wraps without harm,
    // the shift takes the higher bits because the low ones repeat quickly, and `state` runs on
    // from file to file so that no two are alike.
    for (char& c : bytes) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
    test::write_file(work / "stage/usr/share/blocky" / ("f" + std::to_string(f)), bytes);
  }
  test::write_file(work / "control/control", "Package: blocky\nVersion: 1\nArchitecture: all\n");
  // The steps are joined by &&, so the first failure stops the build. xz -T2 writes each block's
  // size into its header, which a threaded decoder needs, and the awk test insists on more than
  // four blocks. `edit` runs after that count and before ar, in the work directory, so the ar
  // header fits the edited file; an empty edit becomes `true` to keep the chain whole.
  const auto [status, out] = test::sh(
      "cd '" + work.string() +
      "' && printf '2.0\\n' > debian-binary && "
      "tar -C control -cf - ./control | xz > control.tar.xz && "
      "tar -C stage --owner=0 --group=0 -cf data.tar . && "
      "xz -T2 --block-size=16KiB data.tar && "
      "test \"$(xz --robot --list data.tar.xz | awk '$1 == \"totals\" {print $3}')\" -gt 4 && " +
      (edit.empty() ? "true" : edit) + " && ar rc '" + (dir / (name + ".deb")).string() +
      "' debian-binary control.tar.xz data.tar.xz 2>&1");
  if (status != 0) throw std::runtime_error("blocky_deb: " + out);
  return dir / (name + ".deb");
}

// The blocks decoded side by side give the names in the archive's order, on any thread count.
TEST(DataPathsTest, XzBlocksDecodedSideBySide) {
  TempDir dir("velm-deb-blocks");
  const fs::path deb = blocky_deb(dir, "blocky");
  const auto [status, listing] =
      test::sh("dpkg-deb --fsys-tarfile '" + deb.string() + "' | tar -t");
  ASSERT_EQ(status, 0) << listing;
  const std::vector<std::string> expected = text::split_newlines(listing);
  // Four directories from ./ down to ./usr/share/blocky/ and the 24 files make 28 names.
  ASSERT_EQ(expected.size(), 28u) << listing;
  // One thread and four must give the same list in the same order, although blocks may be finished
  // out of turn.
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(data_paths(deb, threads), expected);
  }
}

// Whatever dpkg-deb cannot unpack throws, wherever the file is cut short.
TEST(DataPathsTest, DamagedFilesThrow) {
  TempDir dir("velm-deb-damaged");
  fs::path good = raw_deb(dir, "good", "Package: a\nVersion: 1\n", "xz");
  const std::string bytes = test::read_file(good);
  // Seeded noise instead of an ar archive, the same on every run.
  std::string noise(4096, '\0');
  unsigned state = 12345;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
  test::write_file(dir / "noise.deb", noise);
  test::write_file(dir / "debian-binary", "2.0\n");
  // The order matters: `ar x` first yields the good members, no-data is packed without the data
  // member, and only then is data.tar.xz overwritten for bad-data.
  ASSERT_EQ(test::sh("cd '" + dir.path().string() +
                     "' && ar x good.deb && ar rc no-data.deb debian-binary control.tar.xz && "
                     "printf 'garbage' > data.tar.xz && "
                     "ar rc bad-data.deb debian-binary control.tar.xz data.tar.xz")
                .first,
            0);
  // A path that exists but is no regular file must give an Error as well.
  fs::create_directories(dir / "a-directory.deb");
  std::vector<std::string> names = {"missing.deb", "noise.deb", "no-data.deb", "bad-data.deb",
                                    "a-directory.deb"};
  // The data member comes last and an xz stream ends in a 12-byte footer, so cutting 1 byte
  // damages the footer and cutting 40 removes it whole. 70 keeps the 8-byte ar magic, the first
  // 60-byte member header and two bytes of debian-binary.
  for (const std::size_t cut :
       {bytes.size() - 1, bytes.size() - 40, bytes.size() / 2, std::size_t{70}}) {
    const std::string name = "cut-at-" + std::to_string(cut) + ".deb";
    test::write_file(dir / name, bytes.substr(0, cut));
    names.push_back(name);
  }
  // A stream of many blocks, decoded on several threads: a byte changed in a middle block, and
  // the stream cut after its middle.
  const std::string middle = "size=$(stat -c %s data.tar.xz) && ";
  // conv=notrunc replaces a single byte in place; without it dd would end the file right after
  // that byte and this would be a second case of cutting.
  blocky_deb(dir, "block-flipped",
             middle +
                 "printf 'Z' | dd of=data.tar.xz bs=1 seek=$((size / 2)) conv=notrunc "
                 "status=none");
  // The cut is made before packing, so the ar archive itself is whole and only the xz stream
  // inside it ends early.
  blocky_deb(dir, "block-cut", middle + "truncate -s $((size / 2 + 100)) data.tar.xz");
  names.insert(names.end(), {"block-flipped.deb", "block-cut.deb"});
  // The undamaged file reads without an error, so the failures below come from the damage.
  EXPECT_NO_THROW(data_paths(good));
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_THROW(data_paths(dir / name, 4), Error);
    TempDir out("velm-deb-damaged-out");
    // dpkg-deb must fail to unpack the same file, into a fresh directory for each name.
    EXPECT_NE(test::run({"dpkg-deb", "-x", (dir / name).string(), out.path().string()}).first, 0);
  }
}

TEST(VersionTest, OrderMatchesDpkg) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1.0", "1.0-1"},          {"1.10", "1.9"},    {"1:0.1", "9.9"},     {"1.0~rc1", "1.0"},
      {"1.0+b1", "1.0"},         {"2.0-1", "2.0-1"}, {"1.0a", "1.0"},      {"0:1.0", "1.0"},
      {"1.0-1ubuntu1", "1.0-1"}, {"1.0~", "1.0~~"},  {"1.2.3", "1.2.3.0"}, {"10", "9"},
  };
  for (const auto& [a, b] : rows) {
    // dpkg answers through its exit status, where 0 means the relation holds. Neither "lt" nor
    // "eq" leaves "greater": "1.0~" against "1.0~~" gives 1, since a tilde sorts before the end of
    // the text.
    int lt = test::sh("dpkg --compare-versions '" + a + "' lt '" + b + "'").first == 0;
    int eq = test::sh("dpkg --compare-versions '" + a + "' eq '" + b + "'").first == 0;
    int expected = lt ? -1 : eq ? 0 : 1;
    int got = compare_versions(a, b);
    // Both sides are reduced to -1, 0 or 1, because only the sign of compare_versions is compared
    // and not its size.
    EXPECT_EQ((got > 0) - (got < 0), expected) << a << " vs " << b;
  }
  EXPECT_EQ(satisfies("1.9", "<<", "1.10"), true);
  // The old operator ">" means "at least", so equal versions satisfy it; the strict form is ">>".
  EXPECT_EQ(satisfies("2.0", ">", "2.0"), true);
  EXPECT_EQ(satisfies("2.0", ">>", "2.0"), false);
  EXPECT_EQ(satisfies("1.0", "=", "0:1.0"), true);
  // An operator that is not known gives nullopt, which a caller must keep apart from "not
  // satisfied".
  EXPECT_EQ(satisfies("1.0", "!=", "1.0"), std::nullopt);
}

}  // namespace
}  // namespace velm::deb
