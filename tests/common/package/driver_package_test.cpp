// CUPS snapshots of an environment tree and what an install added to it.
#include "common/package/driver_package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace velm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CupsSnapshotTest : public ::testing::Test {
 protected:
  TempDir dir{"velm-cups"};
  const std::string root = (dir / "merge").string();

  void file(const std::string& rel, const std::string& content = "x") {
    write_file(root + "/" + rel, content);
  }
  void link(const std::string& rel, const std::string& target) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    fs::create_symlink(target, root + "/" + rel);
  }
  std::string at(const std::string& rel) const { return root + "/" + rel; }
};

TEST_F(CupsSnapshotTest, WhatTheInstallAddedGroupByGroup) {
  file("usr/share/ppd/old.ppd", "before");
  file("usr/share/ppd/x.ppd");
  file("usr/lib/cups/filter/kept");
  // Absolute targets are taken inside the environment; this one is not there yet.
  link("usr/lib/cups/filter/later", "/usr/lib/cups/filter/later-target");
  fs::create_directories(at("etc/cups"));

  DriverPackage pkg;
  EXPECT_THROW(pkg.diff_cups_files(root), CupsSnapshotMissing);
  ::testing::internal::CaptureStdout();
  pkg.cups_pre_install(root);

  // The install.
  file("usr/share/ppd/old.ppd", "rewritten");                // not new
  file("usr/share/ppd/vendor/x.ppd");                        // keyed vendor/x.ppd
  file("opt/share/ppd/x.ppd");                               // same name, another directory
  file("usr/lib/cups/filter/later-target");                  // the link resolves now
  file("opt/drv/bin/f");                                     // only inside the environment
  link("usr/lib/cups/filter/inside", "/opt/drv/bin/f");      // recorded as the link
  link("usr/lib/cups/filter/hostdir", "/usr/share");         // a host directory: not recorded
  link("usr/lib/cups/filter/rootdir", "/opt/drv/bin");       // a directory inside: skipped
  link("usr/lib/cups/filter/dangling", "/opt/drv/missing");  // not recorded
  file("usr/lib/cups/backend/foousb");                       // a group directory made now
  file("etc/cups/ppd/y.ppd");
  file("usr/share/cups/mime/velm.types");
  file("usr/lib/cups/driver/foodrv");
  file("usr/share/cups/drv/foo.drv");
  file("usr/share/cups/ppd-updaters/foo");

  const CupsDiffs diffs = pkg.diff_cups_files(root);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(diffs.ppd_diffs,
              ElementsAre(at("usr/share/ppd/vendor/x.ppd"), at("opt/share/ppd/x.ppd")));
  EXPECT_THAT(diffs.filter_diffs,
              ::testing::UnorderedElementsAre(at("usr/lib/cups/filter/later"),
                                              at("usr/lib/cups/filter/later-target"),
                                              at("usr/lib/cups/filter/inside")));
  EXPECT_THAT(diffs.mime_diffs,
              ElementsAre(at("usr/share/cups/mime/velm.types"), at("etc/cups/ppd/y.ppd")));
  EXPECT_THAT(diffs.backend_diffs, ElementsAre(at("usr/lib/cups/backend/foousb")));
  EXPECT_THAT(diffs.drv_diffs, ElementsAre(at("usr/share/cups/drv/foo.drv")));
  EXPECT_THAT(diffs.driver_diffs, ElementsAre(at("usr/lib/cups/driver/foodrv")));
  EXPECT_THAT(diffs.ppd_updaters_diffs, ElementsAre(at("usr/share/cups/ppd-updaters/foo")));

  // The snapshot stays for another comparison; a second one replaces it.
  EXPECT_EQ(pkg.diff_cups_files(root).backend_diffs.size(), 1u);
  pkg.cups_pre_install(root);
  const CupsDiffs none = pkg.diff_cups_files(root);
  for (std::size_t g = 0; g < kCupsGroups; ++g) {
    EXPECT_THAT(const_cast<CupsDiffs&>(none)[g], IsEmpty()) << g;
  }
}

TEST_F(CupsSnapshotTest, RecordsKeepWalkOrderAndEachDirectoryApart) {
  // A directory's own files come before those of its subdirectories, whatever the names.
  file("usr/share/ppd/z.ppd");
  file("usr/share/ppd/a/b.ppd");
  file("usr/share/ppd/a/c/d.ppd");
  file("usr/share/cups/model/m.ppd");
  const CupsSnapshot snapshot = DriverPackage::scan_cups_files(root + "/");
  ASSERT_EQ(snapshot.ppd_records.size(), 4u);
  EXPECT_THAT(snapshot.ppd_records[0],
              ElementsAre(CupsEntry{"z.ppd", at("usr/share/ppd/z.ppd")},
                          CupsEntry{"a/b.ppd", at("usr/share/ppd/a/b.ppd")},
                          CupsEntry{"a/c/d.ppd", at("usr/share/ppd/a/c/d.ppd")}));
  EXPECT_THAT(snapshot.ppd_records[1], IsEmpty());
  EXPECT_THAT(snapshot.ppd_records[3],
              ElementsAre(CupsEntry{"m.ppd", at("usr/share/cups/model/m.ppd")}));
  for (std::size_t g = 0; g < kCupsGroups; ++g) {
    EXPECT_EQ(snapshot[g].size(), cups_group_dirs(static_cast<CupsGroup>(g)).size());
  }

  // Paired by position, compared by key, reported in the after record's order.
  const std::vector<CupsRecord> before = {{{"a", "/r1/a"}}, {{"b", "/r2/b"}}};
  const std::vector<CupsRecord> after = {{{"c", "/r1/c"}, {"a", "/r1/a"}, {"b", "/r1/b"}},
                                         {{"a", "/r2/a"}, {"b", "/r2/b"}},
                                         {{"z", "/r3/z"}}};
  EXPECT_THAT(DriverPackage::diff_records(before, after), ElementsAre("/r1/c", "/r1/b", "/r2/a"));
}

TEST_F(CupsSnapshotTest, AnEntryTheWalkCannotResolveIsSkippedWithALine) {
  file("usr/share/cups/model/a.ppd");
  link("usr/share/cups/model/loop1", "loop2");
  link("usr/share/cups/model/loop2", "loop1");
  file("usr/share/cups/model/sub/b.ppd");
  // A group directory linked to a host directory lists nothing of the host.
  TempDir host("velm-host-filters");
  write_file(host / "hostfilter", "host");
  link("usr/lib/cups/filter", host.path().string());

  ::testing::internal::CaptureStdout();
  const CupsSnapshot snapshot = DriverPackage::scan_cups_files(root);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> keys;
  for (const auto& e : snapshot.ppd_records[3]) keys.push_back(e.key);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("a.ppd", "sub/b.ppd"));
  EXPECT_EQ(keys.back(), "sub/b.ppd");
  EXPECT_THAT(snapshot.filter_records[0], IsEmpty());
  for (const char* name : {"loop1", "loop2"}) {
    EXPECT_THAT(
        out, ::testing::HasSubstr("record_file_path " + at("usr/share/cups/model/") + name + " : "))
        << out;
  }
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

}  // namespace
}  // namespace velm::test
