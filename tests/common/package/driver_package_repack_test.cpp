// Repacking driver packages whose PPDs name filters by absolute path, on real .debs: the PPD
// table, the untouched package, the rebuilt package installed with dpkg, and the failures that
// must leave the input as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>

#include "common/package/driver_package.h"
#include "common/process/run.h"
#include "support/deb_fixture.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::HasSubstr;
using Files = std::vector<std::pair<std::string, std::string>>;

// Stops before the program, so each row appends a path, the closing quote and the line end it
// wants to try.
const std::string kRaster = "*cupsFilter: \"application/vnd.cups-raster 100 ";
const std::string kRewritten =
    "*cupsFilter: \"application/vnd.cups-raster 100 pdrv_rastertopdrv\"\n";
// Has no leading slash, because an absolute right operand of the path operator / would discard the
// root in front of it.
const std::string kFilterDir = "usr/lib/cups/filter/";

// The stage of a package: control data, files (a name ending ".gz" or ".GZ" is gzipped) and
// links, built without dpkg-deb's checks so that hostile control data stays as written.
struct Stage {
  // Must end with a newline, since build() appends the Maintainer and Description lines directly
  // to it.
  std::string control = "Package: pdrv\nVersion: 1.0\nArchitecture: all\n";
  Files files = {};
  Files links = {};  // path, target
};

// Builds the package at deb and returns that path, so a call can stand where a path is expected. A
// failing tool throws with its output, which keeps a broken fixture from passing as a result of
// the repack.
fs::path build(const Stage& wanted, const fs::path& deb) {
  TempDir stage("velm-repack-stage");
  test::write_file(stage / "DEBIAN/control",
                   wanted.control + "Maintainer: m <m@x>\nDescription: d\n");
  for (const auto& [path, content] : wanted.files) {
    const fs::path p = stage / path;
    if (p.extension() != ".gz" && p.extension() != ".GZ") {
      test::write_file(p, content);
      continue;
    }
    // stem() drops only the last extension: a.ppd.GZ is written as a.ppd, and gzip -S .GZ turns
    // that into a.ppd.GZ and removes the plain file.
    const fs::path plain = p.parent_path() / p.stem();
    test::write_file(plain, content);
    const auto [status, out] =
        test::run({"gzip", "-n", "-S", p.extension().string(), plain.string()});
    if (status != 0) throw std::runtime_error("gzip: " + out);
  }
  // Links come after the files, so no file of the stage is written through one of them, even when
  // a row links usr/lib/cups to a place outside.
  for (const auto& [path, target] : wanted.links) {
    fs::create_directories((stage / path).parent_path());
    fs::create_symlink(target, stage / path);
  }
  // With --root-owner-group the entries belong to root whoever runs the test.
  const auto [status, out] = test::run({"dpkg-deb", "--nocheck", "--root-owner-group", "--build",
                                        stage.path().string(), deb.string()});
  if (status != 0) throw std::runtime_error("dpkg-deb --build: " + out);
  return deb;
}

// A file of the extracted package, gunzipped when its name ends in ".gz" in any case.
std::string content_of(const fs::path& root, const std::string& rel) {
  const fs::path p = root / rel;
  const std::string ext = p.extension().string();
  if (ext != ".gz" && ext != ".GZ") return test::read_file(p);
  // gzip reads standard input, so it does not judge the suffix of the name or refuse a link.
  const auto [status, out] = test::sh("gzip -dc < '" + p.string() + "'");
  EXPECT_EQ(status, 0) << rel;
  return out;
}

// Names of the working trees a call could leave in `dir`.
std::vector<std::string> repack_dirs(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The prefix has to match the one the repack gives its working trees; otherwise the checks for
    // an empty list would pass without testing anything.
    if (e.path().filename().string().starts_with("repack_")) names.push_back(e.path().string());
  }
  return names;
}

class RepackTest : public ::testing::Test {
 protected:
  // Sends the working trees of the repack into tmp_, where repack_dirs() looks for leftovers. Both
  // directories below are members, so they are created before this runs.
  void SetUp() override { setenv("TMPDIR", tmp_.path().c_str(), 1); }
  // Runs before tmp_ is destroyed, so TMPDIR does not name a directory that is gone.
  void TearDown() override { unsetenv("TMPDIR"); }

  TempDir tmp_{"velm-repack-tmp"};
  TempDir debs_{"velm-repack-debs"};
  DriverPackage driver_;
};

// A filter program given by absolute path is replaced by the name of a link in
// usr/lib/cups/filter: package pdrv and /opt/pdrv/bin/rastertopdrv give pdrv_rastertopdrv,
// pointing at the program. If that name is taken by something else, -2 is appended; a link that
// already leads to the program is used again.
TEST_F(RepackTest, PpdTable) {
  struct Row {
    std::string what;
    Stage stage;
    Files expected;  // files of the rebuilt package and their content
    // Holds every link expected there, the package's own included, in order of name, because the
    // links found are sorted before the comparison.
    Files links;     // links of usr/lib/cups/filter and their targets
    bool changed = true;
  };
  const std::string plain = "*PPD-Adobe: \"4.3\"\n" + kRaster + "/opt/pdrv/bin/rastertopdrv\"\n";
  const std::string rewritten = "*PPD-Adobe: \"4.3\"\n" + kRewritten;
  const Files raster_link = {{"pdrv_rastertopdrv", "/opt/pdrv/bin/rastertopdrv"}};
  // In a PPD that is changed, CR LF and a lone CR both become LF and a missing last line end is
  // added. A matched line is also written anew: leading and trailing blanks go and the value gets
  // quotes. Lines that do not match keep their text.
  const std::vector<Row> rows = {
      {"plain",
       {.files = {{"usr/share/ppd/p/a.ppd", plain}}},
       {{"usr/share/ppd/p/a.ppd", rewritten}},
       raster_link},
      {"gzip",
       {.files = {{"usr/share/ppd/p/a.ppd.gz", plain}}},
       {{"usr/share/ppd/p/a.ppd.gz", rewritten}},
       raster_link},
      {"capital .GZ is gzip",
       {.files = {{"usr/share/ppd/p/a.ppd.GZ", plain}}},
       {{"usr/share/ppd/p/a.ppd.GZ", rewritten}},
       raster_link},
      {"CR LF, and a last line without its end",
       {.files = {{"usr/share/ppd/a.ppd",
                   "*A: x\r\n*B: y\r" + kRaster + "/opt/pdrv/bin/rastertopdrv\""}}},
       {{"usr/share/ppd/a.ppd", "*A: x\n*B: y\n" + kRewritten}},
       raster_link},
      {"Latin-1 text keeps its bytes",
       {.files = {{"usr/share/ppd/a.ppd", "*ModelName: \"Drucker f\xfcr B\xfcro\"\n" + kRaster +
                                              "/opt/pdrv/bin/rastertopdrv\"\n"}}},
       {{"usr/share/ppd/a.ppd", "*ModelName: \"Drucker f\xfcr B\xfcro\"\n" + kRewritten}},
       raster_link},
      {"cupsPreFilter, unquoted, leading blanks, cupsFilter2",
       {.files = {{"usr/share/ppd/a.ppd",
                   "  *cupsPreFilter: application/pdf 0 /opt/pdrv/pre  \n"
                   "*cupsFilter2: \"application/pdf 50 /opt/pdrv/two\"\n"}}},
       {{"usr/share/ppd/a.ppd",
         "*cupsPreFilter: \"application/pdf 0 pdrv_pre\"\n"
         "*cupsFilter2: \"application/pdf 50 pdrv_two\"\n"}},
       {{"pdrv_pre", "/opt/pdrv/pre"}, {"pdrv_two", "/opt/pdrv/two"}}},
      {"text after the quote, relative programs: unchanged, next to a changed line",
       {.files = {{"usr/share/ppd/a.ppd",
                   "*cupsFilter: \"a/b 0 /opt/x/y\" comment\n"
                   "*cupsFilter: \"a/c 0 -\"\n"
                   "*cupsFilter: \"a/d 0 rastertopdrv\"\n" +
                       kRaster + "/opt/pdrv/bin/rastertopdrv\"\n"}}},
       {{"usr/share/ppd/a.ppd",
         "*cupsFilter: \"a/b 0 /opt/x/y\" comment\n"
         "*cupsFilter: \"a/c 0 -\"\n"
         "*cupsFilter: \"a/d 0 rastertopdrv\"\n" +
             kRewritten}},
       raster_link},
      {"one program in two PPDs, two programs of one base name",
       {.files = {{"usr/share/ppd/a.ppd",
                   "*cupsFilter: \"a/x 1 /opt/one/filt\"\n"
                   "*cupsFilter: \"a/y 2 /opt/two/filt\"\n"},
                  {"usr/share/cups/model/b.ppd", "*cupsFilter: \"a/z 3 /opt/one/filt\"\n"}}},
       // Each program keeps a link of its own.
       {{"usr/share/ppd/a.ppd",
         "*cupsFilter: \"a/x 1 pdrv_filt\"\n*cupsFilter: \"a/y 2 pdrv_filt-2\"\n"},
        {"usr/share/cups/model/b.ppd", "*cupsFilter: \"a/z 3 pdrv_filt\"\n"}},
       {{"pdrv_filt", "/opt/one/filt"}, {"pdrv_filt-2", "/opt/two/filt"}}},
      {"something else at the link's place, and the package's own link to the program",
       {.files = {{"usr/share/ppd/a.ppd", plain + "*cupsPreFilter: \"a/pdf 0 /opt/other/pre\"\n" +
                                              "*cupsPreFilter: \"a/ps 0 /opt/pdrv/own\"\n"},
                  {kFilterDir + "pdrv_rastertopdrv", "mine"}},
        .links = {{kFilterDir + "pdrv_pre", "/nowhere"},
                  {kFilterDir + "pdrv_own", "/opt/pdrv/own"}}},
       {{"usr/share/ppd/a.ppd",
         "*PPD-Adobe: \"4.3\"\n" + kRaster +
             "pdrv_rastertopdrv-2\"\n*cupsPreFilter: \"a/pdf 0 pdrv_pre-2\"\n"
             "*cupsPreFilter: \"a/ps 0 pdrv_own\"\n"},
        {kFilterDir + "pdrv_rastertopdrv", "mine"}},
       {{"pdrv_own", "/opt/pdrv/own"},
        {"pdrv_pre", "/nowhere"},
        {"pdrv_pre-2", "/opt/other/pre"},
        {"pdrv_rastertopdrv-2", "/opt/pdrv/bin/rastertopdrv"}}},
      {"cupsFilter2 with both types keeps them; four words elsewhere do not match",
       {.files = {{"usr/share/ppd/a.ppd",
                   "*cupsFilter2: \"application/pdf application/vnd.pdrv 50 /opt/pdrv/two\"\n"
                   "*cupsFilter: \"a/b c/d 0 /opt/pdrv/four\"\n"}}},
       {{"usr/share/ppd/a.ppd",
         "*cupsFilter2: \"application/pdf application/vnd.pdrv 50 pdrv_two\"\n"
         "*cupsFilter: \"a/b c/d 0 /opt/pdrv/four\"\n"}},
       {{"pdrv_two", "/opt/pdrv/two"}}},
      {".PPD is not examined, .ppd.bak is",
       {.files = {{"usr/share/ppd/a.PPD", plain}, {"usr/share/ppd/a.ppd.bak", plain}}},
       {{"usr/share/ppd/a.PPD", plain}, {"usr/share/ppd/a.ppd.bak", rewritten}},
       raster_link},
      {"a PPD link inside the package is followed; one pointing outside is passed over",
       {.files = {{"usr/share/ppd/real.data", plain}},
        .links = {{"usr/share/ppd/in.ppd", "real.data"},
                  {"usr/share/ppd/out.ppd", "/etc/cups/host.ppd"},
                  {"usr/share/ppd/up.ppd", "../../../../../../etc/cups/host.ppd"}}},
       {{"usr/share/ppd/real.data", rewritten}},
       raster_link},
  };
  // A host PPD that the links point at: never read for rewriting, never changed.
  test::write_file(tmp_ / "host.ppd", plain);
  // The index gives each row a package file of its own, so no row sees what an earlier one
  // rebuilt.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const fs::path deb = build(row.stage, debs_ / ("row" + std::to_string(i) + ".deb"));
    // The returned path equals the input because the rebuilt package takes the place of the old
    // one.
    EXPECT_EQ(driver_.repack_nonstandard_package(deb.string()), deb.string());
    TempDir out("velm-repack-out");
    // Fatal on failure, since the checks below would only report missing files.
    ASSERT_EQ(test::run({"dpkg-deb", "-x", deb.string(), out.path().string()}).first, 0);
    for (const auto& [path, content] : row.expected) {
      EXPECT_EQ(content_of(out.path(), path), content) << path;
    }
    std::vector<std::pair<std::string, std::string>> links;
    // The directory may be absent when a package has no links; the list then stays empty and is
    // still compared.
    if (fs::is_directory(out / kFilterDir)) {
      for (const auto& e : fs::directory_iterator(out / kFilterDir)) {
        // symlink_status() looks at the entry itself. Following it would fail to find the links,
        // whose targets are mostly absent here, while the regular file planted as "mine" must not
        // be listed.
        if (fs::is_symlink(e.symlink_status())) {
          links.emplace_back(e.path().filename().string(), fs::read_symlink(e.path()).string());
        }
      }
    }
    // A directory is iterated in no defined order.
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, row.links);
    // The working tree must be gone after success as well as after the failures tested further
    // down.
    EXPECT_THAT(repack_dirs(tmp_.path()), testing::IsEmpty());
  }
  EXPECT_EQ(test::read_file(tmp_ / "host.ppd"), plain);
}

// The programs "rel" and "-" are not absolute, so no line changes. The CR LF must therefore
// survive too: line ends are only normalised in a PPD that is rewritten.
TEST_F(RepackTest, APackageWithNothingToRewriteStaysByteForByte) {
  const fs::path deb = build({.files = {{"usr/share/ppd/a.ppd", "*cupsFilter: \"a/b 0 rel\"\r\n"},
                                        {"usr/share/ppd/b.ppd.gz", "*cupsFilter: \"a/b 0 -\"\n"},
                                        {"usr/share/doc/pdrv/README", "r"}}},
                             debs_ / "same.deb");
  const fs::path copy = debs_ / "copy.deb";
  // Keeps the original bytes for cmp, as the repack works on the input path itself.
  fs::copy_file(deb, copy);
  struct stat before {};
  ASSERT_EQ(::stat(deb.c_str(), &before), 0);
  EXPECT_EQ(driver_.repack_nonstandard_package(deb.string()), deb.string());
  EXPECT_EQ(test::run({"cmp", deb.string(), copy.string()}).first, 0);
  struct stat after {};
  ASSERT_EQ(::stat(deb.c_str(), &after), 0);
  // Equal bytes could also come from a rebuild. An unchanged time and inode show that the file was
  // neither written again nor replaced by a renamed one.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_THAT(repack_dirs(tmp_.path()), testing::IsEmpty());
}

TEST_F(RepackTest, TheRebuiltPackageInstallsAndVerifies) {
  if (!test::in_sandbox()) GTEST_SKIP() << "binds a dpkg root: sandbox only";
  const fs::path deb =
      build({.files = {{"usr/share/ppd/pdrv/a.ppd.gz",
                        "*PPD-Adobe: \"4.3\"\n" + kRaster + "/opt/pdrv/bin/rastertopdrv\"\n"},
                       {"opt/pdrv/bin/rastertopdrv", "#!/bin/sh\n"}}},
            debs_ / "pdrv.deb");
  // Under this mask new directories would get mode 0700, and dpkg-deb refuses to build from a
  // control directory with less than 0755.
  const mode_t old_mask = ::umask(077);  // the control directory must still be 0755
  // Catches a failure here, so the old mask is restored on the next line in either case.
  EXPECT_NO_THROW(driver_.repack_nonstandard_package(deb.string()));
  ::umask(old_mask);
  const auto [listed, listing] = test::run({"dpkg-deb", "-c", deb.string()});
  EXPECT_THAT(listing, HasSubstr("./usr/lib/cups/filter/pdrv_rastertopdrv -> "
                                 "/opt/pdrv/bin/rastertopdrv"));
  // Into the sandbox's own database: a DpkgRoot holds the host's /usr read-only.
  const auto [status, out] = test::run({"dpkg", "-i", deb.string()});
  ASSERT_EQ(status, 0) << out;
  // The abbreviation has three characters: wanted state, actual state and an error flag, which is
  // a blank for a sound package. Hence the trailing space.
  EXPECT_EQ(test::run({"dpkg-query", "-W", "-f=${db:Status-Abbrev}", "pdrv"}).second, "ii ");
  EXPECT_EQ(fs::read_symlink("/" + kFilterDir + "pdrv_rastertopdrv"), "/opt/pdrv/bin/rastertopdrv");
  // The filter directory is new in the package and was made under the mask 077, yet it has to be
  // open to other users once installed.
  EXPECT_EQ(fs::status("/" + kFilterDir).permissions(), fs::perms(0755));
  // The md5sums name the rewritten PPD's new content.
  EXPECT_EQ(test::run({"dpkg", "--verify", "pdrv"}), (std::pair<int, std::string>(0, "")));
  // Purges the package again, so the sandbox's dpkg database and /usr do not carry it into later
  // tests.
  test::run({"dpkg", "-P", "pdrv"});
}

TEST_F(RepackTest, FailuresLeaveTheInputAsItWas) {
  const std::string ppd = kRaster + "/opt/pdrv/bin/rastertopdrv\"\n";
  struct Row {
    std::string what;
    // Creates the bad package at the given path. It is called in the loop below, after the
    // directory "outside" has been set up.
    std::function<fs::path(const fs::path&)> make;
    std::string error;  // in what() of the failure
  };
  const std::vector<Row> rows = {
      {"not a .deb",
       [](const fs::path& deb) {
         // Starts with the magic of an ar archive but has no valid member after it, so the first
         // extraction is what fails.
         test::write_file(deb, "!<arch>\nnot really\n");
         return deb;
       },
       "dpkg-deb -x"},
      {"the filter directory leads out of the package",
       [&](const fs::path& deb) {
         // With usr/lib/cups linked away, creating the filter directory and its links would write
         // into "outside".
         return build({.files = {{"usr/share/ppd/a.ppd", ppd}},
                       .links = {{"usr/lib/cups", (tmp_ / "outside").string()}}},
                      deb);
       },
       "leads out of the package"},
      {"a name that is no Debian package name",
       [&](const fs::path& deb) {
         // A Debian package name may not contain an underscore. The name becomes the prefix of the
         // links, and it gets this far only because build() passes --nocheck.
         return build({.control = "Package: p_x\nVersion: 1.0\nArchitecture: all\n",
                       .files = {{"usr/share/ppd/a.ppd", ppd}}},
                      deb);
       },
       "no Debian package name"},
      {"a DEBIAN in the data that is a link out of the package",
       [&](const fs::path& deb) {
         // dpkg-deb --build takes no such data: put the package together with tar and ar.
         TempDir parts("velm-repack-raw");
         test::write_file(parts / "data/usr/share/ppd/a.ppd", ppd);
         test::write_file(parts / "control/control",
                          "Package: pdrv\nVersion: 1.0\nArchitecture: all\n"
                          "Maintainer: m <m@x>\nDescription: d\n");
         // Control files placed in DEBIAN would go through this link into "outside" instead of the
         // working tree.
         fs::create_symlink(tmp_ / "outside", parts / "data/DEBIAN");
         // The order of the ar members matters: the .deb format wants debian-binary first, then
         // the control archive, then the data.
         const auto [status, out] =
             test::sh("set -e; cd '" + parts.path().string() +
                      "'; echo 2.0 >debian-binary; tar -C data -czf data.tar.gz .;"
                      " tar -C control -czf control.tar.gz .;"
                      " ar rc '" +
                      deb.string() + "' debian-binary control.tar.gz data.tar.gz");
         if (status != 0) throw std::runtime_error("ar: " + out);
         return deb;
       },
       "DEBIAN that is no directory"},
      {"a .gz PPD that is no gzip data",
       [&](const fs::path& deb) {
         // build() gzips whatever file is named .gz, so a link with such a name is used to give
         // plain text the suffix. The error expected is gzip's own message.
         return build({.files = {{"usr/share/ppd/plain.ppd", ppd}},
                       .links = {{"usr/share/ppd/fake.ppd.gz", "plain.ppd"}}},
                      deb);
       },
       "not in gzip format"},
  };
  fs::create_directories(tmp_ / "outside");
  // Differs from the 0755 given to package directories, so a chmod through one of the links would
  // show up below.
  fs::permissions(tmp_ / "outside", fs::perms(0700));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const fs::path deb = rows[i].make(debs_ / ("bad" + std::to_string(i) + ".deb"));
    const std::string before = test::read_file(deb);
    // A try block instead of EXPECT_THROW, because the text of the error is checked. ADD_FAILURE
    // does not throw, so the checks after the block run even when the call succeeds.
    try {
      driver_.repack_nonstandard_package(deb.string());
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(rows[i].error));
    }
    EXPECT_EQ(test::read_file(deb), before);
    EXPECT_THAT(repack_dirs(tmp_.path()), testing::IsEmpty());
    // Nothing may have been created through a link before the failure was noticed.
    EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
    EXPECT_EQ(fs::status(tmp_ / "outside").permissions(), fs::perms(0700));
  }
  // A missing input has no bytes to compare; here only the type of the error counts.
  EXPECT_THROW(driver_.repack_nonstandard_package((debs_ / "missing.deb").string()),
               process::CommandError);
}

TEST_F(RepackTest, ABuildThatFailsOnAFullDiskKeepsTheInput) {
  if (!test::in_sandbox()) GTEST_SKIP() << "mounts a small tmpfs: sandbox only";
  TempDir small("velm-repack-small");
  // The tmpfs holds 262144 bytes, for the input and for whatever is written beside it.
  ASSERT_EQ(::mount("velm-small", small.path().c_str(), "tmpfs", 0, "size=256k"), 0);
  std::string noise;  // does not compress, so the rebuilt package is as big as the input
  for (std::uint32_t x = 12345; noise.size() < 120000;) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is defined and the same on each run.
    // The byte is taken from bits 16 to 23 because the lowest bits of such a generator repeat
    // after a few steps.
    x = x * 1103515245 + 12345;
    noise += static_cast<char>(x >> 16);
  }
  const fs::path deb = build({.files = {{"usr/share/ppd/a.ppd", kRaster + "/opt/p/f\"\n"},
                                        {"usr/share/pdrv/blob", noise}}},
                             small / "pdrv.deb");
  // About 120000 bytes of package and 100000 of filler leave some 42000 free, too few for a second
  // package of the input's size.
  test::write_file(small / "filler", std::string(100000, 'f'));  // less room than the package
  const std::string before = test::read_file(deb);
  EXPECT_THROW(driver_.repack_nonstandard_package(deb.string()), process::CommandError);
  EXPECT_EQ(test::read_file(deb), before);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(small.path())) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  // Any third name would be a partly written package. The expected list is in sorted order: filler
  // before pdrv.deb.
  EXPECT_EQ(left, (std::vector<std::string>{(small / "filler").string(), deb.string()}));
  EXPECT_THAT(repack_dirs(tmp_.path()), testing::IsEmpty());
  ::umount2(small.path().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace velm
