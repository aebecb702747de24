// Base-package purge inside a small chroot of fixture packages, in the sandbox: real unshare,
// chroot and dpkg, the clear list from the settings stand-in, the marker in the base path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "common/errors/errors.h"
#include "common/utils/host_message.h"
#include "ovconf/ovsettings/ovsettings.h"
#include "support/deb_fixture.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::OvconfFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

const std::string kRefusal = "shadow 环境下的velm的base环境由宿主环境提供，无法直接删除包";

class InstalledLibrary : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!test::in_sandbox()) return;
    OvconfFixture::uninstall_library();
    OvconfFixture::install_library();
  }
};
const auto* const kInstalled = ::testing::AddGlobalTestEnvironment(new InstalledLibrary);

Strings outputs(const HostMessage::PurgeResult& r) {
  EXPECT_TRUE(std::holds_alternative<Strings>(r));
  return std::holds_alternative<Strings>(r) ? std::get<Strings>(r) : Strings{};
}

// A base root (its path holds a blank and a quote, so it must reach chroot whole) with three
// fixture packages installed, registered as "e7u1" and as "u20" in release.json.
class Purge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_sandbox()) GTEST_SKIP() << "mounts and chroots: sandbox only";
    root_ = std::make_unique<test::DpkgRoot>(dir_ / "base root's");
    for (const auto& spec : {
             test::DebSpec{.package = "velm-fix-a", .files = {{"/opt/fix/a.txt", "a\n"}}},
             test::DebSpec{.package = "velm-fix-b", .files = {{"/opt/fix/b.txt", "b\n"}}},
             test::DebSpec{.package = "velm-fix-stuck",
             .files = {{"/opt/fix/stuck.txt", "stuck\n"}},
             .scripts = {{"prerm", "#!/bin/sh\necho refusing >&2\nexit 1\n"}}},
         }) {
      install(spec);
    }
    test::write_file("/opt/velm-applications/config/release.json",
                     nlohmann::json({{"e7u1", base()}, {"u20", base()}}).dump(4));
    fs::remove(marker());
    store({"velm-fix-a", "velm-fix-b"});
  }
  void TearDown() override { root_.reset(); }

  void install(const test::DebSpec& spec) {
    auto [status, out] = root_->install(test::build_deb(spec, dir_ / "debs"));
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(root_->status(spec.package), "ii ");
  }
  void reinstall_a() { install({.package = "velm-fix-a", .files = {{"/opt/fix/a.txt", "a\n"}}}); }
  void reinstall_b() { install({.package = "velm-fix-b", .files = {{"/opt/fix/b.txt", "b\n"}}}); }

  // The deployment settings: the e7u1 clear list (none for u20).
  void store(const Strings& clear_list) {
    store_dir_ = std::make_unique<test::TempDir>("velm-store");
    OvconfFixture f(store_dir_->path());
    f.add_schema("1.0", "orvet-velm-deploy.e7u1",
                 {{"clear_list", OvconfFixture::key("as", clear_list)},
                  {"mapping_rules", OvconfFixture::key("s", "velm-first")}});
    f.write();
    ovconf::reload();
  }

  std::string base() const { return root_->path().string(); }
  fs::path marker() const { return root_->path() / "velm_clear_base_package_done"; }

  test::TempDir dir_;
  std::unique_ptr<test::DpkgRoot> root_;
  std::unique_ptr<test::TempDir> store_dir_;
};

TEST_F(Purge, ShadowIsRefusedAndRunsNothing) {
  for (const auto& list : {std::optional<Strings>{}, std::optional<Strings>{{"velm-fix-a"}}}) {
    HostMessage::PurgeResult r = HostMessage::remove_base_package("shadow", list);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), kRefusal);
  }
  EXPECT_EQ(root_->status("velm-fix-a"), "ii ");
}

TEST_F(Purge, EnvironmentWithoutBasePathIsAnError) {
  for (const auto& list : {std::optional<Strings>{}, std::optional<Strings>{{"velm-fix-a"}}}) {
    try {
      HostMessage::remove_base_package("e7", list);
      ADD_FAILURE() << "no error";
    } catch (const VelmError& e) {
      EXPECT_EQ(e.code(), VelmErrors::RELEASE_NOT_EXIST.code);
    }
  }
  EXPECT_EQ(root_->status("velm-fix-a"), "ii ");
}

TEST_F(Purge, ConfiguredListOnceBehindTheMarker) {
  for (const auto& list : {std::optional<Strings>{}, std::optional<Strings>{Strings{}}}) {
    fs::remove(marker());
    if (root_->status("velm-fix-a").empty()) reinstall_a();
    if (root_->status("velm-fix-b").empty()) reinstall_b();
    Strings out = outputs(HostMessage::remove_base_package("e7u1", list));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(root_->status("velm-fix-a"), "");
    EXPECT_EQ(root_->status("velm-fix-b"), "");
    EXPECT_FALSE(fs::exists(root_->path() / "opt/fix/a.txt"));
    EXPECT_TRUE(fs::is_regular_file(marker()));
    EXPECT_EQ(fs::file_size(marker()), 0u);

    // With the marker there, nothing runs: a package installed again stays.
    reinstall_a();
    EXPECT_THAT(outputs(HostMessage::remove_base_package("e7u1", list)), IsEmpty());
    EXPECT_EQ(root_->status("velm-fix-a"), "ii ");
    outputs(HostMessage::remove_base_package("e7u1", Strings{"velm-fix-a"}));
  }
}

TEST_F(Purge, FailedPurgeLeavesNoMarkerAndIsTriedAgain) {
  store({"velm-fix-stuck", "velm-fix-a", "velm-fix-none"});
  Strings out = outputs(HostMessage::remove_base_package("e7u1"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_THAT(out[0], HasSubstr("refusing"));
  EXPECT_THAT(out[2], HasSubstr("velm-fix-none"));  // not installed: dpkg says so, no failure
  EXPECT_TRUE(fs::exists(root_->path() / "opt/fix/stuck.txt"));
  EXPECT_EQ(root_->status("velm-fix-a"), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));

  reinstall_a();
  EXPECT_EQ(outputs(HostMessage::remove_base_package("e7u1")).size(), 3u);
  EXPECT_EQ(root_->status("velm-fix-a"), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
}

TEST_F(Purge, MissingOrEmptyConfiguredListLeavesNoMarker) {
  // u20 has no deployment schema at all; then e7u1 with an empty list.
  EXPECT_THAT(outputs(HostMessage::remove_base_package("u20")), IsEmpty());
  store({});
  EXPECT_THAT(outputs(HostMessage::remove_base_package("e7u1")), IsEmpty());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(root_->status("velm-fix-a"), "ii ");
}

TEST_F(Purge, CallersListEveryTimeAndNeverTheMarker) {
  Strings out =
      outputs(HostMessage::remove_base_package("e7u1", Strings{"velm-fix-b", "velm-fix-a"}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(root_->status("velm-fix-a"), "");
  EXPECT_EQ(root_->status("velm-fix-b"), "");
  EXPECT_FALSE(fs::exists(marker()));

  test::write_file(marker(), "kept\n");
  reinstall_a();
  EXPECT_EQ(outputs(HostMessage::remove_base_package("e7u1", Strings{"velm-fix-a"})).size(), 1u);
  EXPECT_EQ(root_->status("velm-fix-a"), "");
  EXPECT_EQ(test::read_file(marker()), "kept\n");
}

TEST_F(Purge, HostileNamesRunNothing) {
  const Strings hostile = {"velm-fix-a; touch /tmp/pwned",
                           "$(touch /tmp/pwned)",
                           "`touch /tmp/pwned`",
                           "../velm-fix-a",
                           "-P",
                           "Velm-Fix-A",
                           ""};
  Strings out = outputs(HostMessage::remove_base_package("e7u1", hostile));
  ASSERT_EQ(out.size(), hostile.size());
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(out[i], "无效的软件包名，未执行删除: " + hostile[i]);
  }
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
  EXPECT_FALSE(fs::exists(root_->path() / "tmp/pwned"));
  EXPECT_EQ(root_->status("velm-fix-a"), "ii ");

  // On the configured road they are passed over the same way, and count as not purged: no
  // marker, so a mended list is purged next time.
  store({"velm-fix-a; touch /tmp/pwned", "velm-fix-b"});
  out = outputs(HostMessage::remove_base_package("e7u1"));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
  EXPECT_EQ(root_->status("velm-fix-a"), "ii ");
  EXPECT_EQ(root_->status("velm-fix-b"), "");
  EXPECT_FALSE(fs::exists(marker()));
}

// "name:arch", which dpkg takes, is purged like a plain name, on both roads.
TEST_F(Purge, ArchitectureQualifiedNames) {
  const std::string arch = test::sh("printf %s \"$(dpkg --print-architecture)\"").second;
  const auto native = [&](const std::string& name) {
    install({.package = name, .architecture = arch, .files = {{"/opt/fix/" + name, "n\n"}}});
  };
  native("velm-fix-native");
  Strings out =
      outputs(HostMessage::remove_base_package("e7u1", Strings{"velm-fix-native:" + arch}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(root_->status("velm-fix-native"), "") << out[0];
  EXPECT_FALSE(fs::exists(marker()));

  native("velm-fix-native");
  store({"velm-fix-native:" + arch});
  out = outputs(HostMessage::remove_base_package("e7u1"));
  EXPECT_EQ(root_->status("velm-fix-native"), "") << out.at(0);
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(Purge, PlantedLinkCountsAsTheMarkerAndIsNeverWrittenThrough) {
  fs::create_symlink("/tmp/planted-target", marker());
  EXPECT_THAT(outputs(HostMessage::remove_base_package("e7u1")), IsEmpty());
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/planted-target")));
  EXPECT_EQ(root_->status("velm-fix-a"), "ii ");
}

}  // namespace
}  // namespace velm
