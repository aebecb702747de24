// The version lookup on an environment's upper-layer status file: what a missing file prints,
// and a status file that is a link stays inside the layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/install/install.h"
#include "support/support.h"

namespace velm::test {
namespace {

// Exercises Install::get_version_regex on files written under a real environment directory,
// checking the returned version and the text printed on the way. Each test fills the upper layer
// itself and teardown removes the whole directory. The last part of this path must equal the
// base_env set in SetUp, or the lookup would read elsewhere.
constexpr const char* kEnv = "/opt/velm-applications/velm-version-test";

class VersionLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "writes below /opt/velm-applications: sandbox only";
    state.base_env = "velm-version-test";
  }
  void TearDown() override {
    // Teardown still runs after a skipped SetUp, so the sandbox check is repeated before deleting.
    if (in_sandbox()) fs::remove_all(kEnv);
  }
  // (result, what it printed on standard output)
  std::pair<std::optional<std::string>, std::string> lookup(const std::string& name) {
    ::testing::internal::CaptureStdout();
    auto version = Install::get_version_regex(state, name);
    return {version, ::testing::internal::GetCapturedStdout()};
  }
  InstallState state;
};

TEST_F(VersionLookup, AMissingFilePrintsTheFailureAndGivesNothing) {
  EXPECT_EQ(lookup("tool"),
            std::make_pair(std::optional<std::string>(),
                           std::string("读取文件失败: [Errno 2] No such file or directory: '") +
                               kEnv + "/upper/var/lib/dpkg/status'\n"));
  write_file(std::string(kEnv) + "/upper/var/lib/dpkg/status",
             "Package: tool\nStatus: install ok installed\nVersion: 1.2-3\n");
  EXPECT_EQ(lookup("tool"), std::make_pair(std::optional<std::string>("1.2-3"), std::string()));
  // With the file present, an unknown package gives nothing and prints nothing; matching on the
  // leading "tool" alone would return 1.2-3.
  EXPECT_EQ(lookup("tool-data"), std::make_pair(std::optional<std::string>(), std::string()));
}

TEST_F(VersionLookup, AStatusFileThatIsALinkIsReadInsideTheLayer) {
  const std::string upper = std::string(kEnv) + "/upper";
  // The same absolute path exists on both sides, so the version tells which root the link was
  // resolved against.
  write_file("/etc/velm-version-test-status", "Package: tool\nVersion: host\n");
  write_file(upper + "/etc/velm-version-test-status", "Package: tool\nVersion: layer\n");
  fs::create_directories(upper + "/var/lib/dpkg");
  fs::create_symlink("/etc/velm-version-test-status", upper + "/var/lib/dpkg/status");
  EXPECT_EQ(lookup("tool").first, "layer");
  // This file lies outside kEnv, so TearDown would leave it behind.
  fs::remove("/etc/velm-version-test-status");
}

}  // namespace
}  // namespace velm::test
