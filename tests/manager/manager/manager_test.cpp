// The printed inventory, byte for byte, from install.json and release.json in the sandbox; and
// the same through the front end as a user without privileges.
#include "manager/manager/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>

#include "common/errors/errors.h"
#include "common/utils/config_manager.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Runs Manager's listing, size and search operations on record files written at the program's real
// paths, and compares the printed text with literals. Most tests write a file, pass an operation
// to printed() and check the captured stream; damaged input must end in ConfigFileError instead.
// The last test runs the built program and expects the same text as the in-process calls, so it
// relies on the earlier tests to pin the actual bytes. The fixture clears the install record's
// directory before each test, which is why the sandbox is required.
const fs::path kInstall = PathManager::INSTALL_JSON;
const fs::path kRelease = PathManager::RELEASE_JSON;

// The paddings count characters, not bytes: 4 + 43, 6 + 33 and 4 + 10 make 100 columns before the
// newline.
const std::string kHeader = "软件包名" + std::string(43, ' ') + "软件包版本号" +
                            std::string(33, ' ') + "运行环境" + std::string(10, ' ') + "\n";
const std::string kSeparator =
    "================================================== "
    "============================================ =============\n";

// The paddings are passed in rather than computed, so the expected text does not repeat the width
// arithmetic under test.
std::string row(const std::string& name, const std::string& version, const std::string& env,
                std::size_t name_pad, std::size_t version_pad, std::size_t env_pad) {
  return name + std::string(name_pad, ' ') + version + std::string(version_pad, ' ') + env +
         std::string(env_pad, ' ') + "\n";
}

// A record file with every shape the inventory meets.
const char* kRecords = R"({
    "hello": {"version": "2.10-2", "base_env": "e7u1", "package_size": "280",
              "file": ["/usr/share/applications/hello.desktop", "/opt/velm/usr/bin/hello"],
              "container_file": ["/opt/velm-applications/e7u1/merge/usr/bin/hello"]},
    "dkmsContainer": {"version": "1", "file": [], "container_file": []},
    "a-package-name-of-sixty-characters-that-is-longer-than-fifty1": {"version": "1.0",
              "base_env": "shadow"},
    "nulls": {"version": null, "base_env": 5, "package_size": null},
    "numbered": {"version": 20240131, "base_env": "e7u1", "package_size": 7},
    "fractional": {"version": 2.5, "base_env": true},
    "bare": {},
    "owner": {"version": "3.0", "file": ["/usr/share/applications/owner.desktop"],
              "container_file": ""},
    "shadowDriver": {"file": ["/opt/velm/shadow-driver-hello"], "container_file": []},
    "e7u1Driver": {"version": "9"},
    "中文包": {"version": "版本一", "base_env": "e7u1", "package_size": 12,
              "file": ["/usr/share/中文/hello"]}
})";

class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The assertion is fatal and comes first because the next line deletes a real directory;
    // outside the sandbox SetUp returns before reaching it.
    ASSERT_TRUE(test::in_sandbox());
    fs::remove_all(kInstall.parent_path());
    fs::create_directories(kInstall.parent_path());
  }

  // Gives the operation a Manager that writes to a string stream and returns the text. An
  // exception passes through to the caller, which EXPECT_THROW depends on, but the text printed
  // before it is then lost.
  static std::string printed(const std::function<void(const Manager&)>& op) {
    std::ostringstream out;
    op(Manager(out));
    return out.str();
  }
};

TEST_F(Inventory, TableOfInstalledApplications) {
  write_file(kInstall, kRecords);
  const std::string sixty = "a-package-name-of-sixty-characters-that-is-longer-than-fifty1";
  // Cells fill 51, 45 and 35 characters: hello is 5 + 46, 2.10-2 is 6 + 39, e7u1 is 4 + 31. Width
  // is counted in code points, so 中文包 takes 48 spaces although it is nine bytes long. Numbers
  // print as text, while null, true and absent fields become N/A. The dkmsContainer, shadowDriver
  // and e7u1Driver records get no row.
  const std::string expected =
      kHeader + kSeparator + row("hello", "2.10-2", "e7u1", 46, 39, 31) +
      row(sixty, "1.0", "shadow", 0, 42, 29) +  // a longer name is whole, nothing between
      row("nulls", "N/A", "5", 46, 42, 34) + row("numbered", "20240131", "e7u1", 43, 37, 31) +
      row("fractional", "2.5", "N/A", 41, 42, 32) + row("bare", "N/A", "N/A", 47, 42, 32) +
      row("owner", "3.0", "N/A", 46, 42, 32) + row("中文包", "版本一", "e7u1", 48, 42, 31);
  EXPECT_EQ(printed([](const Manager& m) { m.get_install_packages(); }), expected);
  EXPECT_EQ(kHeader.size(), 100u + 14u * 2u + 1u) << "100 code points, 14 of three bytes, LF";

  // Empty, only special records and missing: the header and the separator alone.
  for (const char* content :
       std::vector<const char*>{"{}", R"({"dkmsContainer": {}, "shadowDriver": {}})", nullptr}) {
    // Removing the file first is what makes the nullptr entry the missing-file case; otherwise the
    // previous entry's content would still be there.
    fs::remove(kInstall);
    if (content) write_file(kInstall, content);
    EXPECT_EQ(printed([](const Manager& m) { m.get_install_packages(); }), kHeader + kSeparator)
        << (content ? content : "missing");
  }
}

TEST_F(Inventory, FilesAndSizeOfOnePackage) {
  write_file(kInstall, kRecords);
  struct Case {
    std::string package;
    std::string files;
    std::string size;
  };
  // Paths under "file" come before those under "container_file", and owner's empty string in place
  // of a list adds no line. Records left out of the table can still be asked for by name. A size
  // that is null, absent or not recorded prints as 0, while "280" and 7 print alike whether string
  // or number. Names are case-sensitive, so Hello is not installed.
  const std::vector<Case> cases = {
      {"hello",
       "/usr/share/applications/hello.desktop\n/opt/velm/usr/bin/hello\n"
       "/opt/velm-applications/e7u1/merge/usr/bin/hello\n",
       "Package: hello\nInstalled-Size: 280\nVersion: 2.10-2\n"},
      {"owner", "/usr/share/applications/owner.desktop\n",
       "Package: owner\nInstalled-Size: 0\nVersion: 3.0\n"},
      {"bare", "", "Package: bare\nInstalled-Size: 0\nVersion: N/A\n"},
      {"nulls", "", "Package: nulls\nInstalled-Size: 0\nVersion: N/A\n"},
      // A number is printed in decimal, as the record holds it.
      {"numbered", "", "Package: numbered\nInstalled-Size: 7\nVersion: 20240131\n"},
      {"fractional", "", "Package: fractional\nInstalled-Size: 0\nVersion: 2.5\n"},
      {"中文包", "/usr/share/中文/hello\n",
       "Package: 中文包\nInstalled-Size: 12\nVersion: 版本一\n"},
      {"dkmsContainer", "", "Package: dkmsContainer\nInstalled-Size: 0\nVersion: 1\n"},
      {"shadowDriver", "/opt/velm/shadow-driver-hello\n",
       "Package: shadowDriver\nInstalled-Size: 0\nVersion: N/A\n"},
      {"foo", "软件包foo未安装\n", "软件包foo未安装\n"},
      {"Hello", "软件包Hello未安装\n", "软件包Hello未安装\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed([&](const Manager& m) { m.get_packages_list(c.package); }), c.files)
        << c.package;
    EXPECT_EQ(printed([&](const Manager& m) { m.get_package_size(c.package); }), c.size)
        << c.package;
  }
  // A missing record file gives the same answer as a file without the package.
  fs::remove(kInstall);
  EXPECT_EQ(printed([](const Manager& m) { m.get_package_size("foo"); }), "软件包foo未安装\n");
  EXPECT_EQ(printed([](const Manager& m) { m.get_packages_list("foo"); }), "软件包foo未安装\n");
}

// A damaged record file is refused by its name, never listed as empty or as "not installed".
TEST_F(Inventory, ADamagedFileIsRefusedAndNothingIsPrinted) {
  // The arguments include a package that is not recorded and an empty pattern, so treating damage
  // as an empty file would show up as normal output or a silent return.
  const std::vector<std::function<void(const Manager&)>> over_install_json = {
      [](const Manager& m) { m.get_install_packages(); },
      [](const Manager& m) { m.get_packages_list("hello"); },
      [](const Manager& m) { m.get_package_size("foo"); },
      [](const Manager& m) { m.search(""); },
  };
  // The inputs are a truncated object, an empty file, text that is not JSON, and valid JSON whose
  // top level is not an object.
  for (const char* damaged : {"{\"hello\": ", "", "not json", "[1, 2]"}) {
    SCOPED_TRACE(damaged);
    write_file(kInstall, damaged);
    // Both files are damaged at once, so the path in the message shows that each operation names
    // the file it reads.
    write_file(kRelease, damaged);
    std::vector<std::pair<fs::path, std::function<void(const Manager&)>>> rows;
    for (const auto& op : over_install_json) rows.emplace_back(kInstall, op);
    rows.emplace_back(kRelease, [](const Manager& m) { m.get_build_envs(); });
    for (const auto& [file, op] : rows) {
      // The stream is kept here instead of using printed(), because its content must still be
      // readable after the throw.
      std::ostringstream out;
      try {
        op(Manager(out));
        ADD_FAILURE() << "read " << file << " as " << out.str();
      } catch (const ConfigFileError& e) {
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // message begins with the path and a colon.
        EXPECT_EQ(std::string(e.what()).rfind(file.string() + ": ", 0), 0u) << e.what();
      }
      EXPECT_EQ(out.str(), "");
      // A refused file must stay as it was, not be rewritten or reset.
      EXPECT_EQ(test::read_file(file), damaged);
    }
  }
}

TEST_F(Inventory, SearchGoesRecordByRecordContainerPathsFirst) {
  write_file(kInstall, kRecords);
  // The pattern is matched against paths, not record names: shadowDriver and 中文包 appear because
  // their paths contain hello. Unlike the table, search also covers shadowDriver. Within a record
  // the container path leads, the reverse of the order in get_packages_list.
  EXPECT_EQ(printed([](const Manager& m) { m.search("hello"); }),
            "hello: /opt/velm-applications/e7u1/merge/usr/bin/hello\n"
            "hello: /usr/share/applications/hello.desktop\n"
            "hello: /opt/velm/usr/bin/hello\n"
            "shadowDriver: /opt/velm/shadow-driver-hello\n"
            "中文包: /usr/share/中文/hello\n");
  EXPECT_EQ(printed([](const Manager& m) { m.search("Hello"); }), "") << "case-sensitive";
  EXPECT_EQ(printed([](const Manager& m) { m.search("中文"); }), "中文包: /usr/share/中文/hello\n");
  // An empty pattern matches every path, so this prints all six; records without paths, such as
  // bare, add no line.
  EXPECT_EQ(printed([](const Manager& m) { m.search(""); }),
            "hello: /opt/velm-applications/e7u1/merge/usr/bin/hello\n"
            "hello: /usr/share/applications/hello.desktop\n"
            "hello: /opt/velm/usr/bin/hello\n"
            "owner: /usr/share/applications/owner.desktop\n"
            "shadowDriver: /opt/velm/shadow-driver-hello\n"
            "中文包: /usr/share/中文/hello\n");
  EXPECT_EQ(printed([](const Manager& m) { m.search("nowhere"); }), "");
  fs::remove(kInstall);
  EXPECT_EQ(printed([](const Manager& m) { m.search(""); }), "");
}

TEST_F(Inventory, EnvironmentNamesInFileOrder) {
  EXPECT_EQ(printed([](const Manager& m) { m.get_build_envs(); }), "") << "no release.json";
  // The keys are deliberately out of alphabetical order, so a sorted listing, with e7u1 first,
  // would fail.
  write_file(kRelease,
             R"({"shadow": "/var/velm-shadow", "e7u1": "/var/velm-e7u1", "upgrade-x": "/x"})");
  EXPECT_EQ(printed([](const Manager& m) { m.get_build_envs(); }), "shadow\ne7u1\nupgrade-x\n");
  // An empty array holds no names, yet it is refused rather than printed as an empty list.
  write_file(kRelease, "[]");
  EXPECT_THROW(printed([](const Manager& m) { m.get_build_envs(); }), ConfigFileError);
}

TEST_F(Inventory, OtherReadFailuresReachTheCaller) {
  // A directory at the file's path exists but cannot be read as a file, so it must not pass for
  // the missing-file case.
  fs::create_directory(kInstall);
  EXPECT_THROW(printed([](const Manager& m) { m.get_install_packages(); }), ConfigFileError);
  EXPECT_THROW(printed([](const Manager& m) { m.search("x"); }), ConfigFileError);
  // The directory has to go before a regular file can be written at the same path.
  fs::remove(kInstall);
  write_file(kInstall, "[1, 2]");
  EXPECT_THROW(printed([](const Manager& m) { m.get_package_size("x"); }), ConfigFileError);
}

// The front end's forms, run as nobody: the same bytes on standard output, exit 0.
TEST_F(Inventory, FormsOfTheFrontEndNeedNoPrivilege) {
  test::OvconfFixture::install_library();
  write_file(kInstall, kRecords);
  write_file(kRelease, R"({"e7u1": "/var/velm-e7u1"})");
  // The program runs under another user id below, so the record must be readable by others.
  ASSERT_EQ(::chmod(kInstall.c_str(), 0644), 0);
  // The arguments are pasted into a shell command, which is why the empty pattern is written as ''
  // to survive as an argument.
  struct Case {
    const char* args;
    std::function<void(const Manager&)> op;
  };
  const std::vector<Case> cases = {
      {"list", [](const Manager& m) { m.get_install_packages(); }},
      {"list envs", [](const Manager& m) { m.get_build_envs(); }},
      {"list files hello", [](const Manager& m) { m.get_packages_list("hello"); }},
      {"list size 中文包", [](const Manager& m) { m.get_package_size("中文包"); }},
      {"list size foo", [](const Manager& m) { m.get_package_size("foo"); }},
      {"search usr/bin", [](const Manager& m) { m.search("usr/bin"); }},
      {"search ''", [](const Manager& m) { m.search(""); }},
  };
  for (const auto& c : cases) {
    // User, group and supplementary groups are all dropped, so no leftover group membership can
    // grant access. Standard error is discarded to keep the comparison to standard output.
    auto [status, out] = test::sh("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                  std::string(VELM_BIN) + " " + c.args + " 2>/dev/null");
    EXPECT_EQ(status, 0) << c.args;
    EXPECT_EQ(out, printed(c.op)) << c.args;
  }
  // Without a package name the form is incomplete and must exit with the argument error code.
  auto [status, out] = test::sh(std::string(VELM_BIN) + " list files");
  EXPECT_EQ(status, VelmErrors::ARGS_ERROR.code) << out;
}

}  // namespace
}  // namespace velm
