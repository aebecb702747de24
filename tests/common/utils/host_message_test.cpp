// Host facts read from the host's files, commands and file systems (run in the sandbox).
#include "common/utils/host_message.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/personality.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/process/run.h"
#include "support/support.h"

namespace velm::test {
namespace {

const fs::path kBuildInfo = "/etc/orvet-build";
const fs::path kVelmJson = "/etc/velm/velm.json";
const fs::path kReleaseJson = "/opt/velm-applications/config/release.json";

class HostFactsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(in_sandbox()) << "writes /etc and /opt"; }
  void TearDown() override {
    for (const auto& p : {kBuildInfo, kVelmJson, kReleaseJson}) fs::remove_all(p);
  }
};

TEST_F(HostFactsTest, EditionFromTheFirstLineOfTheBuildFile) {
  struct Case {
    std::optional<std::string> content;  // absent: no file
    std::string edition;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "e8"},
      {"", "e8"},
      {"orvet E7-U1 (build 1234)\n", "e7u1"},
      {"  orvet desktop e7-u1 sp2  \n", "e7u1"},
      {"orvet E8 build 5\n", "e8"},
      {"orvet E7 build 5\n", "e8"},  // the older edition without the update marker
      {"E8 and E7-U1\n", "e7u1"},    // the update marker is tested first
      {"orvet\nE7-U1\n", "e8"},      // a marker on the second line is not seen
      {"orvet E7-U1", "e7u1"},       // no line feed at all
      {"orvet\rE7-U1\n", "e8"},      // a carriage return ends the first line too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<missing>"));
    fs::remove(kBuildInfo);
    if (c.content) write_file(kBuildInfo, *c.content);
    EXPECT_EQ(HostMessage::get_host_release(), c.edition);
  }
}

TEST_F(HostFactsTest, ABuildFileThatCannotBeReadIsTheCallersFailure) {
  fs::create_directories(kBuildInfo);
  EXPECT_THROW(HostMessage::get_host_release(), std::system_error);
}

TEST_F(HostFactsTest, ShadowTakesTheHostEditionAndOtherNamesStay) {
  write_file(kBuildInfo, "orvet E7-U1\n");
  EXPECT_EQ(HostMessage::get_container_release("shadow"), "e7u1");
  EXPECT_EQ(HostMessage::get_container_release("Shadow"), "Shadow");
  EXPECT_EQ(HostMessage::get_container_release("u22"), "u22");
  EXPECT_TRUE(HostMessage::is_shadow("shadow"));
  EXPECT_FALSE(HostMessage::is_shadow("Shadow"));
}

TEST_F(HostFactsTest, ContainerTypeFromTheMainConfiguration) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> type;  // absent: a type error
  };
  const std::vector<Case> cases = {
      {std::nullopt, "bwrap"},
      {"{}", "bwrap"},
      {"not json", "bwrap"},
      {R"({"container": ""})", "bwrap"},
      {R"({"container": false})", "bwrap"},
      {R"({"container": 0})", "bwrap"},
      {R"({"container": null})", "bwrap"},
      {R"({"container": "crun"})", "crun"},
      {R"({"container": 1})", std::nullopt},
      {R"({"container": ["crun"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<missing>"));
    fs::remove(kVelmJson);
    if (c.file) write_file(kVelmJson, *c.file);
    if (c.type) {
      EXPECT_EQ(HostMessage::container_type(), *c.type);
    } else {
      EXPECT_THROW(HostMessage::container_type(), JsonTypeError);
    }
  }
}

TEST_F(HostFactsTest, ReleasePathFromTheRegistry) {
  EXPECT_EQ(HostMessage::get_release_path("e7u1"), std::nullopt);  // no registry at all
  write_file(kReleaseJson, R"({"e7u1": "/var/velm-e7u1", "empty": "", "odd": 5})");
  EXPECT_EQ(HostMessage::get_release_path("e7u1"), "/var/velm-e7u1");
  EXPECT_EQ(HostMessage::get_release_path("empty"), "");
  EXPECT_EQ(HostMessage::get_release_path("u22"), std::nullopt);
  EXPECT_THROW(HostMessage::get_release_path("odd"), JsonTypeError);
  // A damaged registry is refused by name: never every environment gone.
  for (const char* damaged : {"{broken", "", "{\"e7u1\": \"/var/velm-e7"}) {
    SCOPED_TRACE(damaged);
    write_file(kReleaseJson, damaged);
    try {
      HostMessage::get_release_path("e7u1");
      ADD_FAILURE() << "a damaged registry was read";
    } catch (const ConfigFileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string(kReleaseJson) + ": not valid JSON (", 0),
                0u)
          << e.what();
    }
    EXPECT_EQ(read_file(kReleaseJson), damaged);
  }
}

TEST_F(HostFactsTest, OstreeHostIsTheExistenceOfSysroot) {
  fs::remove_all("/sysroot");
  EXPECT_FALSE(HostMessage::is_ostree());
  fs::create_symlink("/nowhere", "/sysroot");  // a dangling link counts as absent
  EXPECT_FALSE(HostMessage::is_ostree());
  fs::remove("/sysroot");
  fs::create_directory("/sysroot");
  EXPECT_TRUE(HostMessage::is_ostree());
  fs::remove("/sysroot");
}

TEST_F(HostFactsTest, BuildArchitectureFromTheMachineName) {
  // The machine as `uname -m` prints it, under this process's personality and under the 32-bit
  // one, whose machine name (i686) has no row.
  ASSERT_EQ(process::run({"uname", "-m"}).output, "x86_64\n") << "the rows are written for x86_64";
  EXPECT_EQ(HostMessage::get_build_arch(), "amd64");
  const int old = ::personality(0xffffffff);
  ASSERT_NE(::personality(PER_LINUX32), -1) << std::strerror(errno);
  EXPECT_EQ(process::run({"uname", "-m"}).output, "i686\n");
  EXPECT_EQ(HostMessage::get_build_arch(), std::nullopt);
  ::personality(static_cast<unsigned long>(old));
  EXPECT_EQ(HostMessage::get_build_arch(), "amd64");
}

TEST_F(HostFactsTest, FreeSpaceNeedsMoreThanTenWholeGibibytes) {
  constexpr unsigned long long kGiB = 1ULL << 30;
  struct Case {
    unsigned long long size;
    bool enough;
  };
  // tmpfs sizes go by pages: one page less than 11 GiB is 10.99 GiB.
  const std::vector<Case> cases = {
      {11 * kGiB, true}, {11 * kGiB - 4096, false}, {10 * kGiB, false}, {12 * kGiB, true}};
  const fs::path mnt = "/tmp/velm-space";
  fs::create_directories(mnt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string options = "size=" + std::to_string(c.size);
    ASSERT_EQ(::mount("velm-space", mnt.c_str(), "tmpfs", 0, options.c_str()), 0)
        << std::strerror(errno);
    EXPECT_EQ(HostMessage::avaliable_space(mnt), c.enough);
    ::umount(mnt.c_str());
  }
  EXPECT_THROW(HostMessage::avaliable_space("/nonexistent/velm"), std::system_error);
}

}  // namespace
}  // namespace velm::test
