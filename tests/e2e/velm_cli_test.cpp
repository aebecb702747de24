// The front end as a process: its forms, its exit statuses, and its start-up binding.
#include <gtest/gtest.h>

#include "common/errors/errors.h"
#include "common/process/shell_quote.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"

namespace velm::test {
namespace {

std::pair<int, std::string> velm(const std::string& args) {
  return sh(std::string(VELM_BIN) + " " + args);
}

class VelmCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "needs the sandbox";
    OvconfFixture::install_library();
  }
};

TEST_F(VelmCli, HelpListsTheFormsThatExist) {
  auto [status, out] = velm("--help");
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("restore"), std::string::npos) << out;
  EXPECT_NE(out.find("clear"), std::string::npos) << out;
  EXPECT_EQ(velm("").first, 0);
}

TEST_F(VelmCli, MalformedCommandLinesExitWithTheArgumentError) {
  for (const char* args :
       {"restore", "restore e7u1", "no-such-form", "--no-such-option", "clear"}) {
    auto [status, out] = velm(args);
    EXPECT_EQ(status, VelmErrors::ARGS_ERROR.code) << args << ": " << out;
    EXPECT_FALSE(out.empty()) << args;
  }
}

TEST_F(VelmCli, AJobErrorExitsWithItsRegistryCode) {
  // No release.json: the environment has no base path.
  auto [status, out] = velm("clear e7u1 some-package");
  EXPECT_EQ(status, VelmErrors::RELEASE_NOT_EXIST.code) << out;
}

TEST_F(VelmCli, ShadowPurgeIsRefusedWithItsText) {
  auto [status, out] = velm("clear shadow");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "shadow 环境下的velm的base环境由宿主环境提供，无法直接删除包\n");
}

TEST_F(VelmCli, RestoreOfARelativePathSkipsIt) {
  auto [status, out] = velm("restore e7u1 etc/hosts </dev/null");
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("要恢复的文件必须提供绝对路径,跳过该文件etc/hosts"), std::string::npos) << out;
}

TEST_F(VelmCli, WithoutTheSettingsLibraryNothingRuns) {
  OvconfFixture::uninstall_library();
  auto [status, out] = velm("clear shadow");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.find("shadow 环境下"), std::string::npos) << out;
  EXPECT_NE(out.find("libovconf2"), std::string::npos) << out;
}

}  // namespace
}  // namespace velm::test
