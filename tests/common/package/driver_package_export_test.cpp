// The export of a driver's new CUPS data files to the host, in the sandbox, and what hostile
// environments cannot reach through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/package/driver_package.h"
#include "common/process/run.h"
#include "support/support.h"

namespace velm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Root of the environment's file tree. Paths with this prefix belong to the environment, the same
// paths without it to the host.
const std::string kRoot = "/srv/velm-drv/merge";

// The output of sha256sum holds the path next to the digest, so two results compare equal only for
// the same path with the same content.
std::string checksum(const std::string& path) { return process::run({"sha256sum", path}).output; }

class CupsExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so clear() is not reached outside the sandbox.
    if (!in_sandbox()) GTEST_SKIP() << "writes /opt, /etc/cups and /srv";
    clear();
  }
  void TearDown() override {
    // TearDown runs even after a skipped SetUp. Without this second check, clear() would delete
    // the real /etc/cups of the machine running the tests.
    if (in_sandbox()) clear();
  }
  static void clear() {
    for (const char* d : {"/srv/velm-drv", "/opt/system", "/opt/share/ppd", "/etc/cups",
                          "/srv/velm-host-filters"}) {
      fs::remove_all(d);
    }
  }
  static void file(const std::string& rel, const std::string& content) {
    write_file(kRoot + "/" + rel, content);
  }
  // The target is stored exactly as given and may dangle. An absolute target such as
  // /opt/drv/real.ppd names a host file to the kernel, but an environment file once it is resolved
  // below kRoot.
  static void link(const std::string& rel, const std::string& target) {
    fs::create_directories(fs::path(kRoot + "/" + rel).parent_path());
    fs::create_symlink(target, kRoot + "/" + rel);
  }
};

TEST_F(CupsExportTest, DataFilesGoToTheirHostPlacesOnce) {
  file("usr/share/ppd/vendor/model.ppd", "vendor ppd");
  file("usr/share/cups/model/vendor/m.ppd", "model ppd");
  file("usr/local/share/ppd/l.ppd", "local ppd");
  file("opt/share/ppd/o.ppd", "opt ppd");
  file("etc/cups/ppd/x.ppd", "etc ppd");
  file("usr/share/cups/mime/velm.types", "types");
  file("usr/share/cups/drv/it's a.drv", "drv");
  // This file is not in diffs. Its content can reach the host only through linked.ppd.
  file("opt/drv/real.ppd", "linked ppd");
  link("usr/share/ppd/linked.ppd", "/opt/drv/real.ppd");
  file("etc/cups/existing.conf", "the environment's");
  // The same name exists on both sides with different content, which shows that the host's copy
  // wins and is not recorded.
  write_file("/etc/cups/existing.conf", "the host's");
  // Fixes the umask so that the 0644 check below does not depend on the shell that started the
  // test.
  const mode_t old_umask = ::umask(022);

  const std::vector<std::string> diffs = {
      kRoot + "/usr/share/ppd/vendor/model.ppd",
      kRoot + "/usr/share/cups/model/vendor/m.ppd",
      kRoot + "/usr/local/share/ppd/l.ppd",
      kRoot + "/opt/share/ppd/o.ppd",
      kRoot + "/etc/cups/ppd/x.ppd",
      kRoot + "/usr/share/cups/mime/velm.types",
      kRoot + "/usr/share/cups/drv/it's a.drv",
      kRoot + "/usr/share/ppd/linked.ppd",
      kRoot + "/etc/cups/existing.conf",
      kRoot + "/usr/share/ppd/missing.ppd",
  };
  std::vector<std::string> cups_files;
  ::testing::internal::CaptureStdout();
  DriverPackage::handler_cups_not_exec(diffs, kRoot, cups_files);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::umask(old_umask);
  // Three PPD directories end in /opt/share/ppd, usr/share/cups/X becomes
  // /opt/system/resource/cups/X, and etc/cups/ppd/x.ppd loses its ppd level. The order follows
  // diffs, because cups_files is compared element by element.
  const std::vector<std::pair<std::string, std::string>> placed = {
      {"/opt/share/ppd/vendor/model.ppd", "vendor ppd"},
      {"/opt/system/resource/cups/model/vendor/m.ppd", "model ppd"},
      {"/opt/share/ppd/l.ppd", "local ppd"},
      {"/opt/share/ppd/o.ppd", "opt ppd"},
      {"/etc/cups/x.ppd", "etc ppd"},
      {"/opt/system/resource/cups/mime/velm.types", "types"},
      {"/opt/system/resource/cups/drv/it's a.drv", "drv"},
      {"/opt/share/ppd/linked.ppd", "linked ppd"},
  };
  std::vector<std::string> expected;
  for (const auto& [path, content] : placed) {
    expected.push_back(path);
    EXPECT_EQ(read_file(path), content) << path;
    // A linked PPD must arrive as a copy: a link to /opt/drv/real.ppd would lead nowhere on the
    // host.
    EXPECT_FALSE(fs::is_symlink(path)) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
  }
  EXPECT_EQ(cups_files, expected);
  EXPECT_EQ(read_file("/etc/cups/existing.conf"), "the host's");
  // A file that cannot be opened costs one line of output and does not stop the export. The
  // existing host file is passed over silently.
  EXPECT_EQ(out, "handler_cups_not_exec " + kRoot + "/usr/share/ppd/missing.ppd : cannot open " +
                     kRoot + "/usr/share/ppd/missing.ppd: No such file or directory\n");

  // Once more: everything is there already.
  std::vector<std::string> again;
  DriverPackage::handler_cups_not_exec(diffs, kRoot, again);
  EXPECT_TRUE(again.empty());
}

TEST_F(CupsExportTest, AHostileEnvironmentReachesNothingOfTheHost) {
  write_file("/srv/velm-host-filters/hostfilter", "host filter\n");
  write_file("/srv/velm-victim", "host file\n");
  const std::vector<std::string> watched = {"/etc/shadow", "/etc/passwd", "/srv/velm-victim",
                                            "/srv/velm-host-filters/hostfilter"};
  std::vector<std::string> before;
  // Taken before anything is planted, to be compared with the state after the install.
  for (const auto& p : watched) before.push_back(checksum(p));
  fs::create_directories(kRoot + "/usr/lib/cups");
  fs::create_directories(kRoot + "/usr/share/ppd");
  file("etc/shadow", "the environment's shadow\n");

  DriverPackage pkg;
  // Takes the snapshot that cups_post_install compares with, so whatever is planted after this
  // call counts as new.
  pkg.cups_pre_install(kRoot);
  // What the install plants.
  link("usr/share/ppd/up.ppd", "/../../etc/shadow");
  // The link lies three levels below kRoot, itself three levels deep, so eight steps up pass the
  // host's root. Resolved inside the environment they stop at kRoot, where no etc/passwd exists.
  link("usr/share/ppd/climb.ppd", "../../../../../../../../etc/passwd");
  link("usr/lib/cups/filter", "/srv/velm-host-filters");
  file("usr/lib/cups/backend/bk", "backend");
  // The wrapper for bk puts its companion at this very path. Writing through the link would
  // overwrite the host's file.
  link("usr/lib/cups/backend/bk.velm", "/srv/velm-victim");

  ::testing::internal::CaptureStdout();
  const auto [cups_files, mime] = pkg.cups_post_install(kRoot, "velm-hostile");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(mime);
  // The escaping links are read inside the environment: its own shadow, no passwd there.
  EXPECT_THAT(cups_files,
              ElementsAre("/opt/share/ppd/up.ppd", kRoot + "//usr/lib/cups/backend/bk.velm",
                          "/opt/system/lib/cups/backend/bk"));
  EXPECT_EQ(read_file("/opt/share/ppd/up.ppd"), "the environment's shadow\n");
  EXPECT_FALSE(fs::exists("/opt/share/ppd/climb.ppd"));
  EXPECT_FALSE(fs::exists("/opt/system/lib/cups/filter"));
  // The planted link must have been replaced by a file, not followed.
  EXPECT_FALSE(fs::is_symlink(kRoot + "/usr/lib/cups/backend/bk.velm"));
  for (std::size_t i = 0; i < watched.size(); ++i) {
    EXPECT_EQ(checksum(watched[i]), before[i]) << watched[i];
  }
  EXPECT_EQ(out, "") << out;
}

TEST_F(CupsExportTest, WithoutASnapshotNothingIsExported) {
  file("usr/share/ppd/a.ppd", "a");
  DriverPackage pkg;
  // cups_post_install needs an earlier cups_pre_install on the object; it throws rather than treat
  // every file as new.
  EXPECT_THROW(pkg.cups_post_install(kRoot, "velm-drv"), CupsSnapshotMissing);
  EXPECT_FALSE(fs::exists("/opt/system"));
}

}  // namespace
}  // namespace velm::test
