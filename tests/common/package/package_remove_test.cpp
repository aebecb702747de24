// The removal operations as the removal job calls them: the kept-directory messages, and the
// deletion of recorded host files on an ostree host (sandbox).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/package/package.h"
#include "support/memory_log.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::MemoryLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// As the removal job uses it: without the constructor's extraction, with its own log.
class Remover : public Package {
 public:
  // Stores a pointer, so the log passed in must outlive the remover.
  explicit Remover(Logger& job_log) { log = &job_log; }
};

TEST(CleanPackageTest, KeptDirectoryMessages) {
  struct Row {
    Json driver, upgrade, dkms;
    std::vector<std::string> expected;
  };
  const std::string driver = "当前卸载驱动包 不删除/opt/env目录";
  const std::string dkms = "当前卸载dkms包 不删除/opt/env目录";
  // Each argument counts by truthiness, whatever its type: true, 1 and "x" are set; null, 0, 0.0,
  // "" and empty containers are not. Driver or upgrade gives the driver message and takes
  // precedence, so {true, false, true} yields no dkms message.
  const std::vector<Row> rows = {
      {true, false, true, {driver}},      {false, true, false, {driver}},
      {nullptr, nullptr, 1, {dkms}},      {false, false, false, {}},
      {0, "", Json::array(), {}},         {"x", nullptr, nullptr, {driver}},
      {nullptr, Json::object(), 0.0, {}},
  };
  for (const Row& row : rows) {
    MemoryLog log;
    Remover(log).clean_package("/opt/env", row.driver, row.upgrade, row.dkms);
    EXPECT_EQ(log.messages(), row.expected) << row.driver << row.upgrade << row.dkms;
    for (const auto& [level, text] : log.records()) EXPECT_EQ(level, "INFO");
  }
}

class OstreeRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_sandbox()) GTEST_SKIP() << "deletes host paths: sandbox only";
    fs::create_directory("/sysroot");
    fs::remove_all(dir_);
    for (const char* f : {"a", "e-target", "shared", "ro/f"}) test::write_file(dir_ / f, f);
    fs::create_directories(dir_ / "adir");
    fs::create_symlink(dir_ / "e-target", dir_ / "e-link");
  }
  void TearDown() override {
    // A test may have left ro mounted read-only, and the next SetUp's remove_all would throw on
    // it. Where nothing is mounted umount fails, which is ignored.
    test::sh("umount " + (dir_ / "ro").string() + " 2>/dev/null");
    fs::remove("/sysroot");
  }

  // Replaces the whole record file, so it has to come before the remove_package() call that reads
  // it.
  void records(const Json& doc) {
    test::write_file("/opt/velm-applications/config/install.json", doc.dump(4));
  }
  std::string p(const char* name) const { return (dir_ / name).string(); }

  const fs::path dir_ = "/opt/velm-removal";
  MemoryLog log_;
  Remover remover_{log_};
};

TEST_F(OstreeRemovalTest, DeletesRecordedFilesAndGoesOn) {
  // Of app's seven entries, a and e-link are deleted silently and the other five give one record
  // each, in list order. The e7u1Driver entry is a plain string, so the search for other owners
  // has to get past a value with no file list.
  records(
      {{"app",
        {{"version", "1.0"},
         {"file", {p("a"), p("missing"), p("adir"), p("shared"), p("e-link"), "relative/x", 7}}}},
       {"other", {{"file", {p("shared")}}}},
       {"e7u1Driver", "e7u1Driver"}});
  // Entries that are missing, directories, relative or not strings are logged but do not turn the
  // result false.
  EXPECT_TRUE(remover_.remove_package("app"));
  EXPECT_FALSE(fs::exists(p("a")));
  EXPECT_TRUE(fs::is_directory(p("adir")));
  EXPECT_TRUE(fs::exists(p("shared")));
  EXPECT_FALSE(fs::is_symlink(p("e-link")));
  EXPECT_TRUE(fs::exists(p("e-target")));  // a link goes, never its target
  const auto records = log_.records();
  ASSERT_EQ(records.size(), 5u) << testing::PrintToString(records);
  EXPECT_THAT(records[0], Pair("ERROR", HasSubstr(p("missing"))));
  EXPECT_THAT(records[1], Pair("ERROR", HasSubstr(p("adir"))));
  EXPECT_THAT(records[2], Pair("INFO", HasSubstr(p("shared"))));
  EXPECT_THAT(records[3], Pair("ERROR", HasSubstr("relative/x")));
  EXPECT_THAT(records[4], Pair("ERROR", HasSubstr("7")));
}

// A byte of a file name that is not UTF-8 is stored as \udcXX: the file of those bytes goes.
TEST_F(OstreeRemovalTest, NamesStoredAsTextAreDeletedAsTheirBytes) {
  test::write_file(dir_ / "caf\xE9", "x");
  test::write_file(dir_ / "caf\xE9-shared", "x");
  test::write_file("/opt/velm-applications/config/install.json",
                   R"({"app": {"file": [")" + p("caf") + R"(\udce9", ")" + p("caf") +
                       R"(\udce9-shared"]}, "other": {"file": [")" + p("caf") +
                       R"(\udce9-shared"]}})");
  EXPECT_TRUE(remover_.remove_package("app"));
  EXPECT_FALSE(fs::exists(dir_ / "caf\xE9"));
  EXPECT_TRUE(fs::exists(dir_ / "caf\xE9-shared"));
}

TEST_F(OstreeRemovalTest, AFailedDeletionIsTheOutcome) {
  // Binding ro onto itself makes it a mount point, and the remount turns that mount read-only.
  // Deleting in it then fails even for root, which directory permissions would not achieve.
  ASSERT_EQ(test::sh("mount --bind " + p("ro") + " " + p("ro") + " && mount -o remount,ro,bind " +
                     p("ro") + " " + p("ro"))
                .first,
            0);
  records({{"app", {{"file", {p("ro/f"), p("a")}}}}});
  // Unlike a missing path, a file that is there and cannot be deleted makes the result false.
  EXPECT_FALSE(remover_.remove_package("app"));
  EXPECT_TRUE(fs::exists(p("ro/f")));
  EXPECT_FALSE(fs::exists(p("a")));  // the next path still goes
  EXPECT_THAT(log_.records(), ElementsAre(Pair("ERROR", HasSubstr(p("ro/f")))));
}

TEST_F(OstreeRemovalTest, RecordsWithNothingToDelete) {
  records({{"nofile", {{"version", "1"}}}, {"empty", {{"file", Json::array()}}}});
  // No file key and an empty list both mean there is nothing to delete: success without a record.
  EXPECT_TRUE(remover_.remove_package("nofile"));
  EXPECT_TRUE(remover_.remove_package("empty"));
  EXPECT_THAT(log_.records(), IsEmpty());

  EXPECT_FALSE(remover_.remove_package("unknown"));
  EXPECT_THAT(log_.records(), ElementsAre(Pair("ERROR", HasSubstr("unknown"))));

  // Drops the previous error, so that the count below belongs to the missing record file.
  log_.clear();
  fs::remove("/opt/velm-applications/config/install.json");
  EXPECT_FALSE(remover_.remove_package("app"));
  EXPECT_EQ(log_.errors().size(), 1u);
  EXPECT_TRUE(fs::exists(p("a")));
}

}  // namespace
}  // namespace velm
