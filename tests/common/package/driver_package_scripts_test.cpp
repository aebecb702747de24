// The wrapper generators and the handler of new CUPS programs, in the sandbox: the bytes and
// modes of every file, the rules for targets that exist, and where programs may not lead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "common/package/driver_package.h"
#include "support/support.h"

namespace velm::test {
namespace {

using ::testing::ElementsAreArray;

const std::string kRoot = "/srv/velm-drv/merge";
const std::string kPkg = "foo-driver";

// A file expected after a generator has run, with its exact content and permission bits.
struct Written {
  std::string path;
  std::string bytes;
  mode_t mode;
};

// Uses lstat, so a link is not taken for the file behind it. A missing path gives 0, which none of
// the expected modes equals.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class CupsScriptsTest : public ::testing::Test {
 protected:
  // Also called directly for each case of the table, so it has to bring any leftover state back to
  // the same start.
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "writes /opt/system and /srv";
    fs::remove_all("/srv/velm-drv");
    fs::remove_all("/opt/system/lib/cups");
    // These directories must exist because the backend generator does not create the one its
    // companion goes into. The filter generator does, as the cases with programs in /srv and /etc
    // show.
    for (const char* d : {"filter", "backend", "driver"}) {
      fs::create_directories(kRoot + "/usr/lib/cups/" + d);
    }
  }
  void TearDown() override {
    // Needed although SetUp skips, since TearDown is still run and would otherwise delete host
    // directories.
    if (!in_sandbox()) return;
    fs::remove_all("/srv/velm-drv");
    fs::remove_all("/srv/velm-vendor");
    fs::remove_all("/opt/system/lib/cups");
  }
};

// The host wrapper runs the companion, prog with .velm added, not the program itself. The path is
// quoted without escaping, so the case with a quote in its name spells out its own text.
std::string filter_host(const std::string& prog) {
  return "#!/bin/bash\n/usr/bin/velm run --redirect_io foo-driver '" + prog + ".velm' \"$@\"\n";
}

// Filter and backend generators write two files: a companion inside the root, which sets the
// program's argv[0] from $PRINTER or $DEVICE_URI, and a wrapper on the host that starts the
// companion through velm run. The driver generator writes the wrapper only.
TEST_F(CupsScriptsTest, GeneratedFilesAndTheRulesForExistingTargets) {
  using Generator =
      std::function<std::string(const std::string&, const std::string&, const std::string&,
                                const std::string&, std::vector<std::string>&)>;
  const Generator filter = DriverPackage::create_filter_script;
  const Generator backend = DriverPackage::create_backend_script;
  const Generator driver = DriverPackage::create_driver_script;
  const std::string lib = "/opt/system/lib/cups";
  struct Case {
    std::string name;
    Generator generate;
    std::string program;
    std::string target;
    // Prepares what is in the way of the generator; it runs after SetUp and before the umask is
    // narrowed.
    std::function<void()> plant;
    // The target when the wrapper was written, or an empty string when an existing target was left
    // alone.
    std::string result;
    // Receives the companion only; recording the wrapper is left to the caller. The double slash
    // comes from joining the root, a slash and the absolute program path.
    std::vector<std::string> cups_files;
    std::vector<Written> files;
    std::string out;
  };
  // An existing target is kept, except that a filter replaces one outside the wrapper directory if
  // no host package owns it. The companion is written and recorded even when the target is kept.
  // If the companion fails, one line is printed, nothing is recorded and the wrapper is still
  // made.
  const std::vector<Case> cases = {
      {"filter",
       filter,
       "/usr/lib/cups/filter/foofilter",
       lib + "/filter/foofilter",
       [] {},
       lib + "/filter/foofilter",
       {kRoot + "//usr/lib/cups/filter/foofilter.velm"},
       {{kRoot + "/usr/lib/cups/filter/foofilter.velm",
         "#!/bin/bash\nexec -a \"$PRINTER\" '/usr/lib/cups/filter/foofilter' \"$@\"", 0755},
        {lib + "/filter/foofilter", filter_host("/usr/lib/cups/filter/foofilter"), 0755}},
       ""},
      {"backend",
       backend,
       "/usr/lib/cups/backend/foousb",
       lib + "/backend/foousb",
       [] {},
       lib + "/backend/foousb",
       {kRoot + "//usr/lib/cups/backend/foousb.velm"},
       {{kRoot + "/usr/lib/cups/backend/foousb.velm",
         "#!/bin/bash\nexec -a \"$DEVICE_URI\" '/usr/lib/cups/backend/foousb' \"$@\"", 0700},
        {lib + "/backend/foousb",
         "#!/bin/bash\n/usr/bin/velm run --redirect_io 'foo-driver' "
         "'/usr/lib/cups/backend/foousb.velm' \"$@\"\n",
         0700}},
       ""},
      {"driver",
       driver,
       "/usr/lib/cups/driver/foodrv",
       lib + "/driver/sub/foodrv",
       [] {},
       lib + "/driver/sub/foodrv",
       {},
       {{lib + "/driver/sub/foodrv",
         "#!/bin/bash\n/usr/bin/velm run --redirect_io foo-driver '/usr/lib/cups/driver/foodrv' "
         "\"$@\"\n",
         0755}},
       ""},
      {"a quote in the program path",
       filter,
       "/usr/lib/cups/filter/it's",
       lib + "/filter/it's",
       [] {},
       lib + "/filter/it's",
       {kRoot + "//usr/lib/cups/filter/it's.velm"},
       {{kRoot + "/usr/lib/cups/filter/it's.velm",
         "#!/bin/bash\nexec -a \"$PRINTER\" '/usr/lib/cups/filter/it'\\''s' \"$@\"", 0755},
        {lib + "/filter/it's",
         "#!/bin/bash\n/usr/bin/velm run --redirect_io foo-driver "
         "'/usr/lib/cups/filter/it'\\''s.velm' \"$@\"\n",
         0755}},
       ""},
      {"filter over an existing wrapper",
       filter,
       "/usr/lib/cups/filter/foofilter",
       lib + "/filter/foofilter",
       [&] { write_file(lib + "/filter/foofilter", "old"); },
       "",
       {kRoot + "//usr/lib/cups/filter/foofilter.velm"},
       {{lib + "/filter/foofilter", "old", 0644}},
       ""},
      {"filter over a file outside the wrapper directory",
       filter,
       "/srv/velm-vendor/bin/x",
       "/srv/velm-vendor/bin/x",
       [] { write_file("/srv/velm-vendor/bin/x", "vendor's"); },
       "/srv/velm-vendor/bin/x",
       {kRoot + "//srv/velm-vendor/bin/x.velm"},
       {{"/srv/velm-vendor/bin/x", filter_host("/srv/velm-vendor/bin/x"), 0755}},
       ""},
      {"filter over a file of a host package",
       filter,
       "/etc/debian_version",
       "/etc/debian_version",
       [] {},
       "",
       {kRoot + "//etc/debian_version.velm"},
       {},
       ""},
      {"backend over an existing target",
       backend,
       "/usr/lib/cups/backend/foousb",
       lib + "/backend/foousb",
       [&] { write_file(lib + "/backend/foousb", "old"); },
       "",
       {kRoot + "//usr/lib/cups/backend/foousb.velm"},
       {{lib + "/backend/foousb", "old", 0644}},
       ""},
      {"driver over a dangling link",
       driver,
       "/usr/lib/cups/driver/foodrv",
       lib + "/driver/foodrv",
       [&] {
         fs::create_directories(lib + "/driver");
         // A check that follows links would report nothing at this path. The link itself has to
         // count as an existing target.
         fs::create_symlink("nowhere", lib + "/driver/foodrv");
       },
       "",
       {},
       {},
       ""},
      {"a filter companion that cannot be written",
       filter,
       "/usr/lib/cups/notadir/f",
       lib + "/notadir/f",
       [] { write_file(kRoot + "/usr/lib/cups/notadir", "a file"); },
       lib + "/notadir/f",
       {},
       {{lib + "/notadir/f", filter_host("/usr/lib/cups/notadir/f"), 0755}},
       "processing cups filter error\n"},
      {"a backend companion without its directory",
       backend,
       "/usr/lib/cups/backend/sub/b",
       lib + "/backend/sub/b",
       [] {},
       lib + "/backend/sub/b",
       {},
       {{lib + "/backend/sub/b",
         "#!/bin/bash\n/usr/bin/velm run --redirect_io 'foo-driver' "
         "'/usr/lib/cups/backend/sub/b.velm' \"$@\"\n",
         0700}},
       "processing cups backend error\n"},
  };
  // One case aims a filter at this file of the real system, so its content is compared again after
  // the loop.
  const std::string debian_version = read_file("/etc/debian_version");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // SetUp does not remove this directory, and a wrapper left there by one case would be an
    // existing target for another.
    fs::remove_all("/srv/velm-vendor");
    c.plant();
    // Set after plant(), so the planted files keep the usual 0644. Under 077 a wrapper reaches
    // 0755 only if the generator sets the mode itself.
    const mode_t old = ::umask(077);
    std::vector<std::string> cups_files;
    ::testing::internal::CaptureStdout();
    const std::string result = c.generate(kPkg, kRoot, c.program, c.target, cups_files);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    ::umask(old);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(cups_files, c.cups_files);
    for (const auto& w : c.files) {
      EXPECT_EQ(read_file(w.path), w.bytes) << w.path;
      EXPECT_EQ(mode_of(w.path), w.mode) << w.path;
    }
  }
  EXPECT_EQ(read_file("/etc/debian_version"), debian_version);
}

TEST_F(CupsScriptsTest, ACompanionPlantedAsALinkIsReplacedNotFollowed) {
  write_file("/srv/velm-victim", "host file\n");
  fs::create_symlink("/srv/velm-victim", kRoot + "/usr/lib/cups/backend/bk.velm");
  // A directory of the environment linked by an absolute path: inside the root, "/srv" is the
  // environment's own.
  fs::create_directories(kRoot + "/srv");
  // The filter program below goes through this link. Followed by the kernel, its companion would
  // become /srv/velm-victim.velm on the host; resolved inside the root it belongs in kRoot +
  // "/srv".
  fs::create_symlink("/srv", kRoot + "/usr/lib/cups/filter/out");
  std::vector<std::string> cups_files;
  ::testing::internal::CaptureStdout();
  DriverPackage::create_backend_script(kPkg, kRoot, "/usr/lib/cups/backend/bk",
                                       "/opt/system/lib/cups/backend/bk", cups_files);
  DriverPackage::create_filter_script(kPkg, kRoot, "/usr/lib/cups/filter/out/velm-victim",
                                      "/opt/system/lib/cups/filter/out/velm-victim", cups_files);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Covers the planted companion: writing through bk.velm would have replaced this text.
  EXPECT_EQ(read_file("/srv/velm-victim"), "host file\n");
  EXPECT_FALSE(fs::exists("/srv/velm-victim.velm"));
  EXPECT_FALSE(fs::is_symlink(kRoot + "/usr/lib/cups/backend/bk.velm"));
  EXPECT_TRUE(fs::is_regular_file(kRoot + "/srv/velm-victim.velm"));
  // The file lies outside the directories that TearDown removes.
  fs::remove("/srv/velm-victim");
}

TEST_F(CupsScriptsTest, ProgramPathsTargetsAndWhatIsSkipped) {
  std::vector<std::pair<std::string, std::string>> calls;
  // Takes the place of a real generator and notes which program and target the handler worked out.
  // Two program names select the special results: an exception, and an empty string as for a kept
  // target.
  const CupsScriptGenerator record = [&](const std::string& name, const std::string& root,
                                         const std::string& program, const std::string& target,
                                         std::vector<std::string>&) -> std::string {
    EXPECT_EQ(name, kPkg);
    EXPECT_EQ(root, kRoot);
    if (program.ends_with("/fails")) throw std::runtime_error("it failed");
    calls.emplace_back(program, target);
    return program.ends_with("/quiet") ? "" : target;
  };
  // Where /lib is a link into /usr, /lib/cups/z would be written below /usr, so the handler
  // reports it instead of calling the generator. The expectations below depend on this.
  const bool merged_usr = fs::is_symlink("/lib");
  // /usr/lib/cups/X maps to /opt/system/lib/cups/X. Other paths whose text begins with /usr are
  // passed over without a message, and the remaining ones keep their own path as target.
  const std::vector<std::string> diffs = {
      kRoot + "/usr/lib/cups/filter/a",
      kRoot + "/usr/lib/cups/backend/sub/x",
      kRoot + "/usr/bin/x",     // elsewhere below /usr: no wrapper
      kRoot + "/usrdata/x",     // the same test, on the text
      kRoot + "/lib/cups/z",    // /usr/lib/cups on a merged-usr host
      kRoot + "/opt/vendor/x",  // the same path on the host
      kRoot + "/./opt/../opt/vendor/quiet",
      kRoot + "/opt/vendor/fails",
      "/srv/elsewhere/x",
  };
  // The entry already present shows that the handler appends to the list and does not clear it.
  std::vector<std::string> cups_files = {"before"};
  ::testing::internal::CaptureStdout();
  DriverPackage::handler_cups_exec(diffs, kRoot, record, kPkg, cups_files);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::pair<std::string, std::string>> expected = {
      {"/usr/lib/cups/filter/a", "/opt/system/lib/cups/filter/a"},
      {"/usr/lib/cups/backend/sub/x", "/opt/system/lib/cups/backend/sub/x"},
  };
  if (!merged_usr) expected.emplace_back("/lib/cups/z", "/lib/cups/z");
  expected.emplace_back("/opt/vendor/x", "/opt/vendor/x");
  // The dots in /./opt/../opt/vendor/quiet are resolved before the generator sees the path.
  expected.emplace_back("/opt/vendor/quiet", "/opt/vendor/quiet");
  EXPECT_THAT(calls, ElementsAreArray(expected));
  // The quiet program is missing here although it was called: an empty result is not recorded. The
  // failed one is missing too.
  std::vector<std::string> recorded = {"before", "/opt/system/lib/cups/filter/a",
                                       "/opt/system/lib/cups/backend/sub/x"};
  if (!merged_usr) recorded.push_back("/lib/cups/z");
  recorded.push_back("/opt/vendor/x");
  EXPECT_EQ(cups_files, recorded);
  std::string lines;
  if (merged_usr)
    lines += "handler_cups_exec " + kRoot + "/lib/cups/z : /lib/cups/z lies in /usr on this host\n";
  // The exception ends only the one program. The message for /srv/elsewhere/x, which comes later
  // in diffs, shows that the loop went on.
  lines += "handler_cups_exec " + kRoot + "/opt/vendor/fails : it failed\n";
  lines +=
      "handler_cups_exec /srv/elsewhere/x : /srv/elsewhere/x does not lie inside " + kRoot + "\n";
  EXPECT_EQ(out, lines);
}

}  // namespace
}  // namespace velm::test
