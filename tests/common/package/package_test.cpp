// Package construction on real .deb files in the sandbox: control fields against dpkg-deb -f,
// container names, the extraction directory, the extracted-tree listing and the dpkg -c listing.
#include "common/package/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>

#include "support/deb_fixture.h"
#include "support/memory_log.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::MemoryLog;
using test::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Strings = std::vector<std::string>;

// Members are public because the row lambdas call raw_deb through a PackageTest reference, which
// protected access would refuse inside a derived test class. Packages are built into debs_, and
// each Package object extracts to /tmp/<package name>; the names differ between the tests, which
// keeps their trees apart.
class PackageTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!test::in_sandbox()) GTEST_SKIP() << "extracts into /tmp/<name>: sandbox only";
  }

  // A .deb of the control text and the tree that `fill` makes, built without dpkg-deb's checks
  // so that hostile control data reaches the archive as written.
  fs::path raw_deb(const std::string& file, const std::string& control,
                   const std::function<void(const fs::path&)>& fill = {}) {
    // Holds just the tree to pack; the .deb goes to debs_, which lasts as long as the test.
    TempDir stage("velm-pkg-stage");
    test::write_file(stage / "DEBIAN/control", control);
    if (fill) fill(stage.path());
    const fs::path deb = debs_ / file;
    auto [status, out] = test::run({"dpkg-deb", "--nocheck", "--root-owner-group", "--build",
                                    stage.path().string(), deb.string()});
    // Thrown, since gtest's fatal ASSERT macros cannot be used in a function that returns a value.
    if (status != 0) throw std::runtime_error("dpkg-deb --build: " + out);
    return deb;
  }

  static Strings tmp_names() {
    Strings names;
    for (const auto& e : fs::directory_iterator("/tmp")) names.push_back(e.path().string());
    // Directory order is unspecified; sorting lets two snapshots be compared with ==.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir debs_{"velm-pkg-debs"};
  MemoryLog log_;
};

// What dpkg-deb -f prints for one field (the final line feed dropped).
std::string dpkg_field(const fs::path& deb, const std::string& field) {
  auto [status, out] = test::run({"dpkg-deb", "-f", deb.string(), field});
  if (status != 0) return "";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const std::string kHead = "Maintainer: m <m@x>\nDescription: d\n";

void one_file(const fs::path& stage) { test::write_file(stage / "usr/share/doc/x/README", "r\n"); }

TEST_F(PackageTest, FieldsContainerAndExtraction) {
  struct Row {
    std::string what;
    std::string control;  // empty: the file is made by `make`
    // Makes the file at the given path itself and returns that path; used for damaged and missing
    // files, which raw_deb does not produce.
    std::function<fs::path(PackageTest&, const fs::path&)> make = {};
    std::string name;  // expected; "" for an unreadable package
    std::string version;
    std::string container;  // "_" for an unreadable package
    bool extracted;
  };
  // The container is name, underscore and version, so two empty fields leave just "_". One bad
  // field makes the whole package unreadable: climb has a valid name, yet it comes back empty
  // because of its version. Lines starting with a blank continue the previous field, hence descr
  // keeps version 1.0.
  const std::vector<Row> rows = {
      {"epoch",
       "Package: foo\nVersion: 2:1.0-1\nArchitecture: amd64\nInstalled-Size: 12\n" + kHead,
       {},
       "foo",
       "2:1.0-1",
       "foo_2:1.0-1",
       true},
      {"Python-Version before Version",
       "Package: real\nPython-Version: 3.11\nVersion: 1.0\nArchitecture: all\n" + kHead,
       {},
       "real",
       "1.0",
       "real_1.0",
       true},
      {"description lines that look like fields",
       "Package: descr\nVersion: 1.0\nArchitecture: all\nMaintainer: m <m@x>\nDescription: x\n"
       " Package: x;touch /tmp/pwned\n Version: 9/../../x\n",
       {},
       "descr",
       "1.0",
       "descr_1.0",
       true},
      {"shell metacharacters in the name",
       "Package: p;touch /tmp/pwned\nVersion: 1.0\nArchitecture: all\n" + kHead,
       {},
       "",
       "",
       "_",
       false},
      {"a /../ version",
       "Package: climb\nVersion: 1.0/../x\nArchitecture: all\n" + kHead,
       {},
       "",
       "",
       "_",
       false},
      {"a blank in the architecture",
       "Package: arch\nVersion: 1.0\nArchitecture: all x\n" + kHead,
       {},
       "",
       "",
       "_",
       false},
      {"truncated inside the data", "",
       [](PackageTest& t, const fs::path& deb) {
         fs::path full =
             t.raw_deb("cut-full.deb", "Package: cut\nVersion: 1.0\nArchitecture: all\n" + kHead,
                       [](const fs::path& stage) {
                         // The fixed seed gives the same blob in every run. Its 200000 bytes stay
                         // about that size when compressed, so the 400 bytes cut off below fall
                         // inside the data member.
                         std::mt19937 random(7);  // a blob that does not compress
                         std::string noise(200000, '\0');
                         for (char& c : noise) c = static_cast<char>(random());
                         test::write_file(stage / "usr/share/cut/blob", noise);
                       });
         fs::copy_file(full, deb);
         // The control member precedes the data in a .deb, so a cut near the end leaves the fields
         // readable and just the extraction fails.
         fs::resize_file(deb, fs::file_size(deb) - 400);
         return deb;
       },
       "cut", "1.0", "cut_1.0", false},
      {"truncated inside the control member", "",
       [](PackageTest& t, const fs::path& deb) {
         fs::path full =
             t.raw_deb("head-full.deb", "Package: head\nVersion: 1.0\nArchitecture: all\n" + kHead);
         fs::copy_file(full, deb);
         // The archive starts with an 8-byte magic, a 60-byte member header and the 4 bytes of
         // debian-binary, 72 in all. Byte 100 is thus inside the header of the control member.
         fs::resize_file(deb, 100);
         return deb;
       },
       "", "", "_", false},
      {"missing file", "", [](PackageTest&, const fs::path& deb) { return deb; }, "", "", "_",
       false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const fs::path deb = row.make
                             ? row.make(*this, debs_ / ("row" + std::to_string(i) + ".deb"))
                             : raw_deb("row" + std::to_string(i) + ".deb", row.control, one_file);
    // Taken after the .deb is made, so that building it does not count as a change by the
    // constructor.
    const Strings before = tmp_names();
    log_.clear();
    Package pkg(deb.string(), log_);

    EXPECT_EQ(pkg.package_name(), row.name);
    EXPECT_EQ(pkg.package_version(), row.version);
    EXPECT_EQ(pkg.container_name, row.container);
    EXPECT_FALSE(pkg.vp_package);
    EXPECT_THAT(pkg.vp_list, IsEmpty());
    EXPECT_FALSE(pkg.package_path);
    if (!row.name.empty()) {
      // The first element names std::pair to fix the element type for the braces after it.
      // dpkg-deb is the reference; where Installed-Size is not set, both sides are empty.
      for (const auto& [field, value] : {std::pair{"Package", pkg.package_name()},
                                         {"Version", pkg.package_version()},
                                         {"Architecture", pkg.package_arch()},
                                         {"Installed-Size", pkg.package_install_size()}}) {
        EXPECT_EQ(value, dpkg_field(deb, field)) << field;
      }
      // The directory is there even for the truncated package, whose extraction fails.
      EXPECT_TRUE(fs::is_directory("/tmp/" + row.name));
      EXPECT_EQ(fs::exists("/tmp/" + row.name + "/usr/share/doc/x/README"), row.extracted);
      if (!row.extracted) {
        EXPECT_THAT(log_.errors(), Contains(HasSubstr("解压")));
      }
    } else {
      EXPECT_EQ(pkg.package_arch(), "");
      EXPECT_EQ(pkg.package_install_size(), "");
      EXPECT_EQ(pkg.run_dpkg_shell("Description:"), "");
      EXPECT_EQ(tmp_names(), before);  // nothing extracted anywhere
      EXPECT_THAT(pkg.file_list(), IsEmpty());
    }
  }
  // A shell given the hostile control text would have made this file.
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
}

TEST_F(PackageTest, ExactFieldsAndRawLabelText) {
  const fs::path deb =
      raw_deb("exact.deb",
              "Package: exact\nVersion: 1.0\nArchitecture: all\nInstalled-Size: 7\n"
              "X-Multi: first\n second\n" +
                  kHead);
  Package pkg(deb.string(), log_);
  // The text after the label comes back raw, with its leading blank, where package_version() gives
  // "1.0". Continuation lines keep their line feed and blank; the final line feed is dropped.
  EXPECT_EQ(pkg.run_dpkg_shell("Version:"), " 1.0");
  EXPECT_EQ(pkg.run_dpkg_shell("X-Multi:"), " first\n second");
  EXPECT_EQ(pkg.run_dpkg_shell("Depends:"), "");
  EXPECT_EQ(pkg.package_install_size(), "7");
}

TEST_F(PackageTest, FieldsAreReadFromTheFileThereNow) {
  const fs::path path = debs_ / "swapped.deb";
  fs::copy_file(raw_deb("one.deb", "Package: one\nVersion: 1.0\nArchitecture: all\n" + kHead),
                path);
  Package pkg(path.string(), log_);
  EXPECT_EQ(pkg.container_name, "one_1.0");
  fs::copy_file(raw_deb("two.deb", "Package: two\nVersion: 2.0\nArchitecture: amd64\n" + kHead),
                path, fs::copy_options::overwrite_existing);
  // These fields are not cached: the getters read the path again and see the second package.
  EXPECT_EQ(pkg.package_name(), "two");
  EXPECT_EQ(pkg.package_version(), "2.0");
  EXPECT_EQ(pkg.package_arch(), "amd64");
  EXPECT_EQ(pkg.container_name, "one_1.0");  // fixed at construction
}

TEST_F(PackageTest, ContainerNames) {
  const auto ppd = [](const fs::path& s) { test::write_file(s / "usr/share/ppd/v/x.ppd", "*P\n"); };
  const auto dkms = [](const fs::path& s) { test::write_file(s / "usr/src/m-1.0/dkms.conf", "x"); };
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> fill;
    std::string container;
  };
  // Driver evidence comes before dkms evidence: printer-dkms and both go to driver_package. Either
  // a dkms.conf or the -dkms ending suffices, as module and module-dkms show.
  // epson-inkjet-printer-escpr is known by name without a .ppd, and wps-office keeps its own
  // container in spite of having one.
  const std::vector<Row> rows = {
      {"plain", one_file, "plain_1.0"},
      {"printer", ppd, "driver_package"},
      {"printer-dkms", ppd, "driver_package"},
      {"both", [&](const fs::path& s) { ppd(s), dkms(s); }, "driver_package"},
      {"module-dkms", one_file, "dkmsContainer"},
      {"module", dkms, "dkmsContainer"},
      {"epson-inkjet-printer-escpr", one_file, "driver_package"},
      {"wps-office", ppd, "wps-office_1.0"},
  };
  for (const Row& row : rows) {
    const fs::path deb =
        raw_deb(row.name + ".deb",
                "Package: " + row.name + "\nVersion: 1.0\nArchitecture: all\n" + kHead, row.fill);
    Package pkg(deb.string(), log_);
    EXPECT_EQ(pkg.container_name, row.container) << row.name;
  }
}

TEST_F(PackageTest, FileListOrderAndAFreshExtractionDirectory) {
  const fs::path deb =
      raw_deb("order.deb", "Package: order\nVersion: 1.0\nArchitecture: all\n" + kHead,
              [](const fs::path& s) {
                test::write_file(s / "usr/b", "b");
                test::write_file(s / "usr/a/f", "f");
                fs::create_symlink("a", s / "usr/lnk");
                test::write_file(s / "top", "t");
              });
  // Left by an earlier run: a link to elsewhere at the extraction directory's place.
  TempDir elsewhere("velm-pkg-elsewhere");
  test::write_file(elsewhere / "keep", "k");
  // Extraction must replace the link, not write through it; elsewhere would then hold more than
  // keep.
  fs::create_directory_symlink(elsewhere.path(), "/tmp/order");

  Package pkg(deb.string(), log_);
  EXPECT_FALSE(fs::is_symlink("/tmp/order"));
  EXPECT_TRUE(fs::is_regular_file("/tmp/order/usr/a/f"));
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), {}), 1);
  const Strings& list = pkg.file_list();
  // The order is level by level, directories before files: usr, top, then a and lnk in either
  // order, b, and last a/f. The link lnk sorts with the directories but is not descended into,
  // otherwise f would appear twice.
  ASSERT_EQ(list.size(), 6u) << testing::PrintToString(list);
  EXPECT_EQ(list[0], "./usr");
  EXPECT_EQ(list[1], "./top");
  EXPECT_THAT(Strings(list.begin() + 2, list.begin() + 4),
              UnorderedElementsAre("./usr/a", "./usr/lnk"));
  EXPECT_EQ(list[4], "./usr/b");
  EXPECT_EQ(list[5], "./usr/a/f");

  // Kept for the object's life; a new object extracts afresh, and an old tree's extra file goes.
  test::write_file("/tmp/order/usr/extra", "x");
  // The same address shows that the list is the stored one and not rebuilt; the file just added is
  // not in it.
  EXPECT_EQ(&pkg.file_list(), &list);
  EXPECT_EQ(pkg.file_list().size(), 6u);
  Package again(deb.string(), log_);
  EXPECT_FALSE(fs::exists("/tmp/order/usr/extra"));
  EXPECT_THAT(log_.errors(), IsEmpty());
}

// What another user has at the extraction directory's name is theirs: the extraction leaves it
// as it is and fails, and the object still comes to be.
TEST_F(PackageTest, AnotherUsersEntryAtTheNameIsLeftAlone) {
  const fs::path deb =
      raw_deb("theirs.deb", "Package: theirs\nVersion: 1.0\nArchitecture: all\n" + kHead, one_file);
  TempDir elsewhere("velm-pkg-elsewhere");
  test::write_file(elsewhere / "keep", "k");
  const struct {
    const char* what;
    std::function<void()> plant;
  } rows[] = {
      {"a user's directory",
       [] {
         test::write_file("/tmp/theirs/their-data", "d");
         ASSERT_EQ(::chown("/tmp/theirs/their-data", 65534, 65534), 0);
         ASSERT_EQ(::chown("/tmp/theirs", 65534, 65534), 0);
       }},
      {"a user's link",
       [&] {
         fs::create_directory_symlink(elsewhere.path(), "/tmp/theirs");
         // lchown changes the owner of the link itself; chown would follow it to elsewhere.
         ASSERT_EQ(::lchown("/tmp/theirs", 65534, 65534), 0);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code ec;
    fs::remove_all("/tmp/theirs", ec);
    row.plant();
    log_.clear();
    Package pkg(deb.string(), log_);
    // The constructor did not throw on the failed extraction, and unpack() reports the failure as
    // an empty optional.
    EXPECT_EQ(pkg.unpack(), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::lstat("/tmp/theirs", &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(test::read_file("/tmp/theirs/their-data"), "d");
      EXPECT_FALSE(fs::exists("/tmp/theirs/usr"));
    } else {
      EXPECT_EQ(fs::read_symlink("/tmp/theirs"), elsewhere.path());
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), {}), 1);
    ASSERT_FALSE(log_.errors().empty());
    EXPECT_THAT(log_.errors()[0], HasSubstr("/tmp/theirs"));
    // The failed extraction may not leave an entry with .theirs. in its name behind in /tmp.
    for (const auto& name : tmp_names()) EXPECT_THAT(name, ::testing::Not(HasSubstr(".theirs.")));
  }
  // The entry belongs to another user, so a later extraction under this name would fail.
  std::error_code ec;
  fs::remove_all("/tmp/theirs", ec);
}

TEST_F(PackageTest, FileListAfterTheTreeIsGoneStaysEmpty) {
  // A printer known by name decides without the list, so the first read comes later.
  const fs::path deb =
      raw_deb("epson.deb", "Package: epson-sc-p20500-ww\nVersion: 1.0\nArchitecture: all\n" + kHead,
              one_file);
  Package pkg(deb.string(), log_);
  // The tree goes before the first file_list() call, so that call finds nothing to walk.
  fs::remove_all("/tmp/epson-sc-p20500-ww");
  EXPECT_THAT(pkg.file_list(), IsEmpty());
  ASSERT_TRUE(pkg.unpack());
  // The empty result counts as read: a successful unpack() does not make the list be built again.
  EXPECT_THAT(pkg.file_list(), IsEmpty());
}

TEST_F(PackageTest, DpkgListingIsKeptPerObjectWithItsBytes) {
  const fs::path path = debs_ / "listed.deb";
  fs::copy_file(
      raw_deb("bytes.deb", "Package: bytes\nVersion: 1.0\nArchitecture: all\n" + kHead,
              [](const fs::path& s) { test::write_file(s / "usr/share/b/\xff\xfe", "x"); }),
      path);
  Package pkg(path.string(), log_);
  const auto& listing = pkg.get_file_list();
  ASSERT_TRUE(listing);
  auto [status, expected] = test::run({"dpkg", "-c", path.string()});
  ASSERT_EQ(status, 0);
  std::string joined;
  // Joining gives back the exact output of dpkg -c, final line feed included, because what follows
  // that line feed is kept as a last empty element: "a\n" becomes "a" and "".
  for (std::size_t i = 0; i < listing->size(); ++i) joined += (i ? "\n" : "") + (*listing)[i];
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(listing->back(), "");
  EXPECT_THAT(*listing, Contains(HasSubstr("./usr/share/b/\\377\\376")));  // tar's escapes
  // The name from the extracted tree has its raw bytes, where the listing has octal: 377 is FF,
  // 376 is FE.
  EXPECT_THAT(pkg.file_list(), Contains("./usr/share/b/\xff\xfe"));

  // Once per object: a second call does not list the file that stands there now.
  fs::remove(path);
  EXPECT_EQ(&pkg.get_file_list(), &listing);
  // The free function gives the object's stored listing too; the file is gone, so a new listing
  // would fail.
  EXPECT_EQ(velm::file_list(pkg)->size(), listing->size());
  EXPECT_THAT(log_.errors(), IsEmpty());

  // A failed listing is logged once and kept as a failure.
  Package gone(path.string(), log_);
  EXPECT_FALSE(gone.get_file_list());
  // A file now stands at the path, but the stored failure is returned without another try, hence
  // the single error below.
  test::write_file(path, "now something");
  EXPECT_FALSE(gone.get_file_list());
  ASSERT_EQ(log_.errors().size(), 1u);
  EXPECT_THAT(log_.errors()[0], testing::StartsWith("Error running dpkg -c: dpkg-deb"));
}

}  // namespace
}  // namespace velm
