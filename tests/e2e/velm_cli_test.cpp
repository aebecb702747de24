// The front end as a process: its forms, its exit statuses, and its start-up binding.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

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
  // run parses alone; its help is still its own.
  auto [run_status, run_help] = velm("run --help");
  EXPECT_EQ(run_status, 0);
  EXPECT_NE(run_help.find("--redirect_io"), std::string::npos) << run_help;
}

TEST_F(VelmCli, MalformedCommandLinesExitWithTheArgumentError) {
  for (const char* args : {"restore", "restore e7u1", "no-such-form", "--no-such-option", "clear",
                           "run", "run e7u1", "run --no-such-option e7u1 /bin/true"}) {
    auto [status, out] = velm(args);
    EXPECT_EQ(status, VelmErrors::ARGS_ERROR.code) << args << ": " << out;
    EXPECT_FALSE(out.empty()) << args;
  }
}

// A failed job exits with its registry code and says why on stderr, once.
TEST_F(VelmCli, AJobErrorExitsWithItsRegistryCodeAndSaysSo) {
  const std::string registry = "/opt/velm-applications/config/release.json";
  struct Row {
    const char* name;
    std::optional<std::string> release_json;  // absent: no file; "/": a directory in its place
    const char* args;
    ErrorEntry error;
  };
  const Row rows[] = {
      {"no release.json", std::nullopt, "clear e7u1 some-package", VelmErrors::RELEASE_NOT_EXIST},
      {"an environment name that climbs", R"({"e7u1": "/"})", "clear ../../x some-package",
       VelmErrors::RELEASE_NOT_EXIST},
      {"truncated", R"({"e7u1": "/opt/ve)", "clear e7u1 some-package",
       VelmErrors::RELEASE_NOT_EXIST},
      {"an empty base path", R"({"e7u1": ""})", "clear e7u1", VelmErrors::RELEASE_NOT_EXIST},
      {"a list", "[]", "clear e7u1 some-package", VelmErrors::CONFIG_FILE_ERROR},
      {"a number as base path", R"({"e7u1": 5})", "clear e7u1", VelmErrors::CONFIG_FILE_ERROR},
      {"not UTF-8", "{\"e7u1\": \"\xFF\"}", "clear e7u1", VelmErrors::CONFIG_FILE_ERROR},
      {"a directory", "/", "clear e7u1", VelmErrors::CONFIG_FILE_ERROR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(registry);
    if (row.release_json == "/") {
      std::filesystem::create_directories(registry);
    } else if (row.release_json) {
      write_file(registry, *row.release_json);
    }
    auto [status, err] = velm(std::string(row.args) + " 2>&1 >/dev/null");
    EXPECT_EQ(status, row.error.code) << err;
    EXPECT_NE(err.find(row.error.message), std::string::npos) << err;
    EXPECT_EQ(err.find(row.error.message), err.rfind(row.error.message)) << "said twice: " << err;
  }
  std::filesystem::remove_all(registry);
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
