// The path table and velm.json's rules, read from the real /etc/velm/velm.json in the sandbox.
#include <gtest/gtest.h>

#include <optional>

#include "common/utils/path_manager.h"
#include "support/support.h"

namespace velm {
namespace {

// Writes velm.json afresh for each row and checks the save path and container type read from it,
// then checks path constants and get_exec_path on their own. SetUp puts the row's content in place
// before the test body reads it. An expected value that is absent means the read must throw
// JsonTypeError.
struct VelmJsonCase {
  const char* name;
  std::optional<std::string> content;    // absent: no file
  std::optional<std::string> save_path;  // absent: a type error
  std::optional<std::string> container;  // absent: a type error
};

class VelmJson : public ::testing::TestWithParam<VelmJsonCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::in_sandbox());
    // The file of the row before must go first, or the "missing" row would read it. Removing a
    // file that does not exist is no error.
    std::filesystem::remove(PathManager::VELM_JSON);
    if (GetParam().content) test::write_file(PathManager::VELM_JSON, *GetParam().content);
  }
};

TEST_P(VelmJson, SavePathAndContainer) {
  const auto& c = GetParam();
  if (c.save_path) {
    EXPECT_EQ(PathManager::get_save_path("velm-e7"), *c.save_path);
  } else {
    EXPECT_THROW(PathManager::get_save_path("velm-e7"), JsonTypeError);
  }
  // The container type reads the fixed path the same way, defaulting to "bwrap".
  const auto container = [] {
    // value_or covers only the case of no value; a type error passes through it to the caller.
    return ConfigManager::get_config_text("/etc/velm/velm.json", "container").value_or("bwrap");
  };
  if (c.container) {
    EXPECT_EQ(container(), *c.container);
  } else {
    EXPECT_THROW(container(), JsonTypeError);
  }
}

// The value is pasted in as raw JSON, so a text needs its own quotes: both("5") gives
// {"save-path": 5, "container": 5}.
std::string both(const std::string& json_value) {
  return "{\"save-path\": " + json_value + ", \"container\": " + json_value + "}";
}

// A missing or broken file and the empty values null, "", false, 0 and [] fall back to the
// defaults, while 5 and true are type errors. The name is appended with no separator added, so
// "/data" and "velm-e7" give "/datavelm-e7".
INSTANTIATE_TEST_SUITE_P(
    Cases, VelmJson,
    ::testing::Values(
        VelmJsonCase{"missing", std::nullopt, "/var/velm-e7", "bwrap"},
        VelmJsonCase{"invalid", "{\"save-path\": \"/data/\"", "/var/velm-e7", "bwrap"},
        VelmJsonCase{"null", both("null"), "/var/velm-e7", "bwrap"},
        VelmJsonCase{"empty_text", both("\"\""), "/var/velm-e7", "bwrap"},
        VelmJsonCase{"false", both("false"), "/var/velm-e7", "bwrap"},
        VelmJsonCase{"zero", both("0"), "/var/velm-e7", "bwrap"},
        VelmJsonCase{"empty_list", both("[]"), "/var/velm-e7", "bwrap"},
        VelmJsonCase{"with_slash", R"({"save-path": "/data/", "container": "crun"})",
                     "/data/velm-e7", "crun"},
        VelmJsonCase{"without_slash", R"({"container": "chroot", "save-path": "/data"})",
                     "/datavelm-e7", "chroot"},
        VelmJsonCase{"number", both("5"), std::nullopt, std::nullopt},
        VelmJsonCase{"true", both("true"), std::nullopt, std::nullopt},
        VelmJsonCase{"other_keys_only", R"({"x": "/data/"})", "/var/velm-e7", "bwrap"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathTable, TrailingSeparatorsStandAsListedThroughAnyObject) {
  // The constants must be reachable through a derived object, a plain object and the class name
  // alike.
  struct Derived : PathManager {};
  const Derived derived;
  const PathManager bare;
  EXPECT_STREQ(derived.PACKAGE_SAVE_PATH, "/opt/velm-applications/");
  EXPECT_STREQ(bare.DPKG_INFO, "/var/lib/dpkg/info/");
  EXPECT_STREQ(Derived::LUMEO_DESKTOP_TMPPATH, "/tmp/lumeo_desktops/");
  EXPECT_STREQ(Derived::HOST_LOWER_PATH, "/opt/velm-applications/host");
  // Plain text joining is what puts the path below another root; the / operator of fs::path would
  // drop "/old/root" before an absolute path.
  EXPECT_EQ(std::string("/old/root") + PathManager::UPGRADE_CONFIG_PATH,
            "/old/root/var/cache/orvet-revision-manager/package-desktop.info");
}

TEST(PathTable, ExecPathIsPlainConcatenation) {
  // The leading slash of the second argument is the separator, so it must be an absolute path to
  // give /tmp/foo/usr/bin/foo.
  EXPECT_EQ(PathManager::get_exec_path("foo", "/usr/bin/foo"), "/tmp/foo/usr/bin/foo");
}

}  // namespace
}  // namespace velm
