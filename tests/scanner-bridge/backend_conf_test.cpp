// The backend's settings, local backends, socket clean-up and the launcher rules, over fixture
// directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <filesystem>

#include "scanner-bridge/backend/entry_init.h"
#include "scanner-bridge/backend/vodo_conf.h"
#include "scanner-bridge/common/sane_logger.h"
#include "support/support.h"

namespace {

using velm::test::TempDir;
using velm::test::write_file;

// Each row's text goes under a [General] header in the same file, which is read afresh. A key
// missing from the row must come back as its default, so a row states the full expected result,
// not just the key it sets.
TEST(VodoConf, ReadsTheSettingsWithQtsConversions) {
  TempDir dir;
  const std::string path = (dir / "vodo.conf").string();
  const struct {
    const char* text;
    const char* logLevel;
    // A path given without a final slash gains one: /opt/launchers is read as /opt/launchers/.
    const char* appSearchPath;
    // The default of 10000 stands in for an absent key only. A value that is present but not a
    // number converts to 0, as with abc.
    int startAppTimeout;
    // Qt turns a string into false only when it is empty, 0 or false in any letter case, so FALSE
    // switches the filter off while no leaves it on.
    bool filterRepeat;
    // 76 is the size of the built-in list, which an empty value also yields; a comma-separated
    // value replaces the list instead of adding to it.
    int backends;
    const char* firstBackend;
  } rows[] = {
      {"", "0", "/etc/sane.d/vodo/", 10000, true, 76, "net"},
      {"appSearchPath=/opt/launchers\n", "0", "/opt/launchers/", 10000, true, 76, "net"},
      {"startAppTimeout=abc\n", "0", "/etc/sane.d/vodo/", 0, true, 76, "net"},
      {"logLevel=debug\nfilterRepeatDevice=0\n", "debug", "/etc/sane.d/vodo/", 10000, false, 76,
       "net"},
      {"filterRepeatDevice=FALSE\n", "0", "/etc/sane.d/vodo/", 10000, false, 76, "net"},
      {"filterRepeatDevice=no\n", "0", "/etc/sane.d/vodo/", 10000, true, 76, "net"},
      {"openSourceBackends=pixma,epson2\n", "0", "/etc/sane.d/vodo/", 10000, true, 2, "pixma"},
      {"openSourceBackends=\n", "0", "/etc/sane.d/vodo/", 10000, true, 76, "net"},
  };
  for (const auto& row : rows) {
    write_file(path, std::string("[General]\n") + row.text);
    const VodoConf c = vodo::readVodoConf(QString::fromStdString(path));
    EXPECT_EQ(c.logLevel.toStdString(), row.logLevel) << row.text;
    EXPECT_EQ(c.appSearchPath.toStdString(), row.appSearchPath) << row.text;
    EXPECT_EQ(c.startAppTimeout, row.startAppTimeout) << row.text;
    EXPECT_EQ(c.scanResponseTimeout, 300000);
    EXPECT_EQ(c.filterRepeatDevice, row.filterRepeat) << row.text;
    EXPECT_TRUE(c.filterLocalDevice);
    EXPECT_EQ(c.openSourceBackends.size(), row.backends) << row.text;
    // value(0) gives an empty string on an empty list, so a bad row fails here instead of aborting
    // the test program.
    EXPECT_EQ(c.openSourceBackends.value(0).toStdString(), row.firstBackend) << row.text;
  }
  EXPECT_EQ(vodo::readVodoConf("/nonexistent/vodo.conf").openSourceBackends.last(), "xerox_mfp");
  // VODO_LOG_LEVEL (through the logger's switch) forces debug logging.
  write_file(path, "[General]\nlogLevel=0\n");
  // This switch is global to the process, so it is put back below. The check between is an EXPECT,
  // which lets the reset run even when it fails.
  logLevelEnv = '1';
  EXPECT_EQ(vodo::readVodoConf(QString::fromStdString(path)).logLevel, "1");
  logLevelEnv = '0';
}

TEST(VodoConf, LocalBackendsAreTheListedOnesThatAreInstalled) {
  TempDir dir;
  const auto conf = dir / "sane.d";
  const auto lib = dir / "lib";
  // Spaces around a name are dropped, but text after it is not: the net line yields no backend
  // although its library is installed below.
  write_file(conf / "dll.conf",
             "# comment\n  pixma  \n\nnet # trailing comment\nmissing\ntest\nlinked\ndir\npix?a\n"
             "gone\n");
  // pixma is listed a second time here and must still come back once. epson2 finds
  // libsane-EPSON2.so, so letter case and a missing version suffix do not matter.
  write_file(conf / "dll.d/extra.conf", "pixma\nepson2\n");
  // hp has a library, so its absence from the result shows that a file not ending in .conf is not
  // read.
  write_file(conf / "dll.d/notes.txt", "hp\n");
  for (const char* file : {"libsane-pixma.so.1", "libsane-net.so.1", "libsane-EPSON2.so",
                           "libsane-hp.so.1", "libsane-test.so.1"}) {
    write_file(lib / file, "");
  }
  // A link to a library counts; a directory of a library's name, or a link to nothing, does not.
  // A name is part of a wildcard pattern.
  std::filesystem::create_symlink("libsane-hp.so.1", lib / "libsane-linked.so.1");
  std::filesystem::create_symlink("libsane-removed.so.1", lib / "libsane-gone.so.1");
  std::filesystem::create_directory(lib / "libsane-dir.so.1");
  QStringList names = vodo::localBackendNames(QString::fromStdString(conf.string()),
                                              QString::fromStdString(lib.string()));
  // Sorted because the test does not depend on the order in which names are found.
  names.sort();
  EXPECT_EQ(names, (QStringList{"epson2", "linked", "pix?a", "pixma", "test"}));
}

TEST(BackendInit, RemovesOnlySocketsNamedByAnOldTime) {
  TempDir dir;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // 604800000 ms is seven days; the extra minute puts the name clearly past that limit.
  const std::string old = std::to_string(now - 604800000 - 60000);
  const std::string recent = std::to_string(now - 1000);
  // A name with spaces around its digits still counts as a time, here 12 ms after the epoch, and
  // is removed. abc is no number and stays.
  for (const std::string& name : {old, recent, std::string("abc"), std::string(" 12 ")}) {
    write_file(dir / name, "");
  }
  // The name is an old enough time, so only its being a directory keeps it.
  mkdir((dir / "1000").c_str(), 0700);
  clearTimestamp(QString::fromStdString(dir.path().string()) + "/");
  EXPECT_FALSE(std::filesystem::exists(dir / old));
  EXPECT_FALSE(std::filesystem::exists(dir / " 12 "));
  EXPECT_TRUE(std::filesystem::exists(dir / recent));
  EXPECT_TRUE(std::filesystem::exists(dir / "abc"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "1000"));
}

TEST(BackendInit, StartsOnlyLaunchersThatOnlyRootCouldHavePlaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root-owned files";
  TempDir dir;
  const std::string d = dir.path().string() + "/";
  chmod(dir.path().c_str(), 0755);
  const struct {
    const char* name;
    // 0775 lets the group write, 0757 lets others write and 0644 cannot be executed; each is
    // refused. The remaining refused rows have a good mode and fail by name alone.
    mode_t mode;
    bool trusted;
  } rows[] = {
      {"vodo-app-e7u1Driver", 0755, true},  {"vodo-app-group", 0775, false},
      {"vodo-app-world", 0757, false},      {"vodo-app-plain", 0644, false},
      {"VODO-APP-upper", 0755, false},      {"vodo-app-x.dpkg-old", 0755, false},
      {"vodo-app-x.dpkg-new", 0755, false}, {"vodo-app-x.dpkg-dist", 0755, false},
      {"vodo-app-x.dpkg-tmp", 0755, false}, {"vodo-app-x~", 0755, false},
  };
  for (const auto& row : rows) {
    write_file(dir / row.name, "#!/bin/sh\n");
    // Set explicitly, since the mode a new file gets depends on the umask.
    chmod((dir / row.name).c_str(), row.mode);
  }
  // The target is itself accepted, so a refusal can only be due to the link.
  symlink((dir / "vodo-app-e7u1Driver").c_str(), (dir / "vodo-app-link").c_str());
  write_file(dir / "vodo-app-user", "#!/bin/sh\n");
  chmod((dir / "vodo-app-user").c_str(), 0755);
  ASSERT_EQ(chown((dir / "vodo-app-user").c_str(), 65534, 65534), 0);
  for (const auto& row : rows) {
    EXPECT_EQ(vodo::isTrustedLauncher(QString::fromStdString(d), row.name), row.trusted)
        << row.name;
  }
  EXPECT_FALSE(vodo::isTrustedLauncher(QString::fromStdString(d), "vodo-app-link"));
  EXPECT_FALSE(vodo::isTrustedLauncher(QString::fromStdString(d), "vodo-app-user"));
  chmod(dir.path().c_str(), 0777);  // a directory others may write to trusts nothing
  // This launcher passed in the loop above; only the directory's mode has changed since.
  EXPECT_FALSE(vodo::isTrustedLauncher(QString::fromStdString(d), "vodo-app-e7u1Driver"));
}

TEST(BackendInit, SocketDirectoryIsMadePrivateOrRefused) {
  TempDir dir;
  // The parent directory home does not exist yet either, so both levels have to be created.
  const std::string fresh = (dir / "home/.vodo/").string();
  EXPECT_TRUE(vodo::prepareSocketDirectory(QString::fromStdString(fresh)));
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing directory of one's own is tightened back to 0700, not refused.
  chmod(fresh.c_str(), 0755);
  EXPECT_TRUE(vodo::prepareSocketDirectory(QString::fromStdString(fresh)));
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The path passed next ends in a slash, which makes system calls follow the link, so the link
  // has to be noticed despite that slash.
  symlink(fresh.c_str(), (dir / "link").c_str());
  EXPECT_FALSE(vodo::prepareSocketDirectory(QString::fromStdString((dir / "link/").string())));
  write_file(dir / "file", "");
  EXPECT_FALSE(vodo::prepareSocketDirectory(QString::fromStdString((dir / "file/").string())));
  // Giving a directory away needs root; the checks above run for any user.
  if (geteuid() == 0) {
    // The mode is already private, which leaves the foreign owner as the reason to refuse.
    mkdir((dir / "theirs").c_str(), 0700);
    ASSERT_EQ(chown((dir / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(vodo::prepareSocketDirectory(QString::fromStdString((dir / "theirs/").string())));
  }
}

}  // namespace
