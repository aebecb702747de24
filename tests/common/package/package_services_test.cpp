// Unit files and init scripts copied to the host's service directories, on plain and ostree
// hosts, in the sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/package/package.h"
#include "support/memory_log.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::MemoryLog;

// The sources have the form /tmp/<package>/<path in the package>, and the destination follows from
// that path and the kind of host. Tests start on a plain host; the ostree pass makes /sysroot
// itself and TearDown removes it.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_sandbox()) GTEST_SKIP() << "writes /etc and /opt: sandbox only";
    fs::remove("/sysroot");
  }
  void TearDown() override { fs::remove("/sysroot"); }

  MemoryLog log_;
  // Built before SetUp runs, for a .deb that does not exist. log_ is declared first because it is
  // handed over here.
  Package pkg_{"/nonexistent/app.deb", log_};  // reads no state of its own
};

TEST_F(ServicesTest, DestinationsOnPlainAndOstreeHosts) {
  struct Row {
    std::string source;
    std::string plain;
    std::string ostree;
  };
  // Paths under usr/local or opt go to /etc/systemd/system by file name, even the script in
  // opt/foo/etc/init.d; a plain etc/init.d goes to /etc/init.d. Both are the same on either host.
  // Other paths stay as they are, with /opt/velm in front on ostree. Row g shows that a package
  // directory named opt counts as well.
  const std::vector<Row> rows = {
      {"/tmp/foo/usr/local/lib/systemd/system/a.service", "/etc/systemd/system/a.service",
       "/etc/systemd/system/a.service"},
      {"/tmp/foo/opt/foo/b.service", "/etc/systemd/system/b.service",
       "/etc/systemd/system/b.service"},
      {"/tmp/foo/opt/foo/etc/init.d/c", "/etc/systemd/system/c", "/etc/systemd/system/c"},
      {"/tmp/foo/etc/init.d/d", "/etc/init.d/d", "/etc/init.d/d"},
      {"/tmp/foo/etc/systemd/system/e.service", "/etc/systemd/system/e.service",
       "/opt/velm/etc/systemd/system/e.service"},
      {"/tmp/foo/usr/lib/systemd/system/localtime-sync.service",
       "/usr/lib/systemd/system/localtime-sync.service",
       "/opt/velm/usr/lib/systemd/system/localtime-sync.service"},
      {"/tmp/foo/lib/systemd/user/f.service", "/lib/systemd/user/f.service",
       "/opt/velm/lib/systemd/user/f.service"},
      {"/tmp/opt/usr/lib/systemd/system/g.service", "/etc/systemd/system/g.service",
       "/etc/systemd/system/g.service"},
  };
  for (bool ostree : {false, true}) {
    SCOPED_TRACE(ostree ? "ostree" : "plain");
    // pkg_ was built without /sysroot and is reused here, so the kind of host must be looked up at
    // the time of the call.
    if (ostree) fs::create_directory("/sysroot");
    std::vector<std::string> list;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      test::write_file(rows[i].source, "unit " + std::to_string(i) + "\n");
      fs::permissions(rows[i].source, fs::perms(0750));
      // A copy left by the plain pass would otherwise satisfy the checks.
      fs::remove(ostree ? rows[i].ostree : rows[i].plain);
      list.push_back(rows[i].source);
    }
    fs::remove_all("/opt/velm/lib/systemd/user");
    pkg_.services_install(list);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string dest = ostree ? rows[i].ostree : rows[i].plain;
      ASSERT_TRUE(fs::is_regular_file(dest)) << dest;
      EXPECT_EQ(test::read_file(dest), "unit " + std::to_string(i) + "\n") << dest;
      // 0750 is not a usual default, so it shows that the mode is copied along with the content.
      EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0750)) << dest;
    }
  }
  EXPECT_FALSE(fs::exists("/opt/velm/usr/lib/systemd/system/a.service"));
  // log_ is not cleared in between, so this covers construction with the missing .deb too.
  EXPECT_THAT(log_.records(), testing::IsEmpty());
}

TEST_F(ServicesTest, MissingServiceDirectoriesAreMadeAsDirectories) {
  fs::remove_all("/etc/init.d");
  fs::remove_all("/etc/systemd/system");
  test::write_file("/tmp/foo/etc/init.d/svc", "#!/bin/sh\n");
  test::write_file("/tmp/foo/usr/local/x.service", "[Unit]\n");
  test::write_file("/tmp/foo/etc/init.d/other", "#!/bin/sh\n");
  // Two scripts go to /etc/init.d: if the first were copied to a file of that name, the second
  // could not become /etc/init.d/other.
  pkg_.services_install(
      {"/tmp/foo/etc/init.d/svc", "/tmp/foo/usr/local/x.service", "/tmp/foo/etc/init.d/other"});
  EXPECT_TRUE(fs::is_regular_file("/etc/init.d/svc"));
  EXPECT_TRUE(fs::is_regular_file("/etc/init.d/other"));
  EXPECT_TRUE(fs::is_regular_file("/etc/systemd/system/x.service"));
}

TEST_F(ServicesTest, AFileInTheDirectorysPlaceEndsTheCall) {
  fs::remove_all("/etc/init.d");
  test::write_file("/etc/init.d", "not a directory\n");
  test::write_file("/tmp/foo/usr/lib/systemd/system/before.service", "b");
  test::write_file("/tmp/foo/etc/init.d/svc", "s");
  test::write_file("/tmp/foo/usr/lib/systemd/system/after.service", "a");
  fs::remove("/usr/lib/systemd/system/before.service");
  // The list is worked in order: before is copied and stays, svc throws, and after is not reached.
  EXPECT_THROW(pkg_.services_install({"/tmp/foo/usr/lib/systemd/system/before.service",
                                      "/tmp/foo/etc/init.d/svc",
                                      "/tmp/foo/usr/lib/systemd/system/after.service"}),
               fs::filesystem_error);
  EXPECT_EQ(test::read_file("/etc/init.d"), "not a directory\n");
  EXPECT_TRUE(fs::exists("/usr/lib/systemd/system/before.service"));
  EXPECT_FALSE(fs::exists("/usr/lib/systemd/system/after.service"));
}

TEST_F(ServicesTest, PathsOutsideAPackageCopyAreRefused) {
  EXPECT_NO_THROW(pkg_.services_install({}));
  // One has nothing below the package directory, one is relative, one climbs out through "..".
  // Each is passed alone, so each must throw by itself.
  for (const char* bad : {"/tmp/foo", "tmp/foo/etc/x.service", "/tmp/foo/../../etc/shadow"}) {
    EXPECT_THROW(pkg_.services_install({bad}), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace velm
