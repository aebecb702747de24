// velm -b e7u1 for real: debootstrap of Debian 11 from the Debian archive, the
// configuration in the new root, the registry; a Debian 11 program fetched
// inside it is installed with velm -e e7u1 -i and runs through velm run on
// this host; then failure rows of the apt steps on that root. Slow (minutes)
// and needs the archive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors/errors.h"
#include "common/json/json.h"
#include "envbuild/envbuild/env_build.h"
#include "support/applicationsec_standin.h"
#include "support/drop_caches_catcher.h"
#include "support/memory_log.h"
#include "support/ovconf_fixture.h"
#include "support/private_bus.h"
#include "support/shadow_fixture.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using Kind = EnvBuild::Step::Kind;
using test::read_file;
using test::sh;
using test::write_file;

const fs::path kRoot = "/data/velm-e7u1";
const fs::path kLog = "/var/log/velm/velm-build.log";

int build_status = -1;
std::string build_output;
bool archive_answers = false;

// The log's records of one level; a line without a record's mark continues
// the record before it (the extra-package install logs its output as one).
std::vector<std::string> records(const std::string &level) {
  std::vector<std::string> out;
  const std::string text = fs::exists(kLog) ? read_file(kLog) : "";
  const std::string mark = " - velm - " + level + " - ";
  bool in_level = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (auto p = line.find(mark); p != std::string::npos) {
      out.push_back(line.substr(p + mark.size()));
      in_level = true;
    } else if (line.find(" - velm - ") != std::string::npos) {
      in_level = false;
    } else if (in_level) {
      out.back() += "\n" + line;
    }
    at = end + 1;
  }
  return out;
}

std::string in_root(const std::string &command) {
  return sh("chroot " + kRoot.string() + " /bin/sh -c '" + command + "' 2>&1").second;
}

class RealBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::in_sandbox()) return;
    // Without the Debian archive there is nothing to build from.
    archive_answers = sh("/usr/bin/python3 -c 'import urllib.request; urllib.request.urlopen("
                         "\"http://deb.debian.org/debian/dists/bullseye/Release\", timeout=20)'")
                          .first == 0;
    if (!archive_answers) return;
    test::OvconfFixture::install_library();
    const std::string install =
        "cmake --install '" + test::binary_dir().string() + "' --component ";
    ASSERT_EQ(sh(install + "velm-payloads && " + install + "tini --prefix /usr").first, 0);
    sh("mkdir -p /data && mount -t tmpfs -o size=20G velm-data /data");
    // velm run's overlay layers cannot lie on the sandbox's own overlay.
    ASSERT_EQ(sh("mkdir -p /opt/velm-applications && "
                 "mount -t tmpfs velm-apps /opt/velm-applications")
                  .first,
              0);
    fs::create_directories("/opt/velm-applications/config");
    write_file("/etc/velm/velm.json", R"({"save-path": "/data/", "container": "crun"})");
    write_file("/etc/velm/base/e7u1", R"({
    "BUILD_SUITE": "bullseye",
    "MIRRORS": "http://deb.debian.org/debian",
    "COMPONENTS": ["main"],
    "INCLUDES": ["python3", "locales"],
    "EXTRA_MIRRORS": ["deb http://deb.debian.org/debian bullseye-updates main",
                      "deb http://deb.debian.org/debian-security bullseye-security main"],
    "EXTRA_INCLUDES": ["apt-file"],
    "KEYRING": "/usr/share/keyrings/debian-archive-keyring.gpg"})");
    std::tie(build_status, build_output) = sh(std::string(VELM_BIN) + " -b e7u1 2>&1");
  }
  void SetUp() override {
    ASSERT_TRUE(test::in_sandbox());
    if (!archive_answers) GTEST_SKIP() << "deb.debian.org does not answer";
  }
};

TEST_F(RealBuild, ABullseyeRootIsBuiltConfiguredAndRegistered) {
  ASSERT_EQ(build_status, 0) << build_output.substr(
      build_output.size() > 8000 ? build_output.size() - 8000 : 0);
  const auto info = records("INFO");
  EXPECT_THAT(info, ::testing::Contains("I: Base system installed successfully."));
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), "Build Success");
  // One record holds the whole output of the extra-package install.
  EXPECT_THAT(info, ::testing::Contains(::testing::HasSubstr("Setting up apt-file")));
  // Its index was fetched after it was installed.
  EXPECT_THAT(in_root("apt-file search /usr/bin/apt-file"),
              ::testing::HasSubstr("apt-file: /usr/bin/apt-file"));
  EXPECT_EQ(read_file(PathManager::RELEASE_JSON), "{\n    \"e7u1\": \"/data/velm-e7u1\"\n}");
  EXPECT_FALSE(fs::exists("/var/lock/velm-build.lock"));

  EXPECT_THAT(read_file(kRoot / "etc/debian_version"), ::testing::StartsWith("11."));
  // Merged usr, as the container root's bin -> usr/bin link needs.
  EXPECT_EQ(fs::read_symlink(kRoot / "bin"), "usr/bin");
  EXPECT_EQ(read_file(kRoot / "usr/bin/dpkg"), read_file(kRoot / "usr/bin/dpkg-wrapper.sh"));
  EXPECT_THAT(in_root("/usr/bin/dpkg.real --version"), ::testing::HasSubstr("1.20"));
  // Packages went in through the wrapper: the extra one and both plug-in
  // package sets.
  for (const char *package : {"apt-file", "velm-vodo-standin", "velm-dova-theme-standin"}) {
    EXPECT_THAT(in_root(std::string("dpkg -s ") + package),
                ::testing::HasSubstr("Status: install ok installed"))
        << package;
  }
  EXPECT_TRUE(fs::exists(kRoot / "usr/lib/x86_64-linux-gnu/libvelm-gtk-standin.so"));
  EXPECT_TRUE(fs::exists(kRoot / "tmp/vodo/velm-vodo-standin_1.0_all.deb"));
  EXPECT_EQ(sh("ls " + kRoot.string() + "/var/cache/apt/archives/*.deb 2>/dev/null").second, "");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kRoot / "etc/localtime")));
  EXPECT_THAT(read_file(kRoot / "etc/apt/sources.list"),
              ::testing::HasSubstr("bullseye-security main\n"));
}

// A fresh file renamed over `to`: a library another process has loaded keeps
// its own pages.
void install_file(const fs::path &from, const fs::path &to) {
  const fs::path fresh = to.string() + ".new";
  fs::copy_file(from, fresh, fs::copy_options::overwrite_existing);
  fs::rename(fresh, to);
}

// The road on from the build: a package of the new root's own archive,
// installed by the installation job into the environment's upper layer, run
// on this host through velm run.
TEST_F(RealBuild, ADebian11ProgramRunsInTheBuiltEnvironment) {
  ASSERT_EQ(build_status, 0);
  ASSERT_THAT(in_root("cd /tmp && apt-get download hello && ls hello_*.deb"),
              ::testing::EndsWith("\nhello_2.10-2_amd64.deb\n"));
  const fs::path deb = kRoot / "tmp/hello_2.10-2_amd64.deb";

  // The platform's stand-ins the install calls: the label and whitelist
  // libraries, ovexectl, the security service (admitting every package) on a
  // bus of the test's own; its page-cache drop lands in a file.
  install_file(LABELMGR_STANDIN, "/usr/lib/libmirtlabelmgr.so");
  install_file(EXECTL_STANDIN, "/usr/lib/libovsec2_exectl_wlist.so.0.0.0");
  install_file(OVEXECTL_STANDIN, "/usr/bin/ovexectl");
  test::DropCachesCatcher drop;
  test::PrivateBus bus;
  test::ApplicationSecStandIn security(nlohmann::json{{"default", 0}});
  int status;
  std::string out;
  {
    // crun takes the container's terminal from standard input.
    test::TerminalStdin terminal;
    std::tie(status, out) = sh(std::string(VELM_BIN) + " -e e7u1 -i " + deb.string() + " 2>&1");
  }
  ASSERT_EQ(status, 0) << out << read_file("/var/log/velm/velm-install.log");
  EXPECT_THAT(security.calls(), ::testing::ElementsAre("GetPackageInstallStatus hello"));
  // Installed into the environment's upper layer, not into the base root.
  const std::string upper = "/opt/velm-applications/e7u1/upper";
  EXPECT_THAT(read_file(upper + "/var/lib/dpkg/status"),
              ::testing::HasSubstr("Package: hello\nStatus: install ok installed\n"));
  EXPECT_TRUE(fs::exists(upper + "/usr/bin/hello"));
  EXPECT_FALSE(fs::exists(kRoot / "usr/bin/hello"));
  const Json records = json_loads(read_file(PathManager::INSTALL_JSON));
  ASSERT_TRUE(records.contains("hello")) << records.dump();
  EXPECT_EQ(records["hello"]["base_env"], "e7u1");
  EXPECT_EQ(records["hello"]["version"], "2.10-2");

  const auto run = [](const std::string &words) {
    return sh(std::string(VELM_BIN) + " run e7u1 " + words + " </dev/null");
  };
  std::tie(status, out) = run("hello");
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("Hello, world!\n"));
  std::tie(status, out) = run("cat /etc/debian_version");
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, ::testing::ContainsRegex("11\\.[0-9]+\n"));
  sh(std::string(VELM_BIN) + " clear e7u1 </dev/null");
}

TEST_F(RealBuild, FailingAptStepsEndTheBuild) {
  ASSERT_EQ(build_status, 0);
  struct Row {
    const char *name;
    EnvBuild::Step step;
  };
  const std::vector<Row> rows = {
      {"an unknown extra package",
       {Kind::kInRoot,
        {"mount -t proc proc /proc;DEBIAN_FRONTEND=noninteractive apt install "
         "\"$@\" -y ",
         "velm-no-such-package"}}},
      {"an unreachable source", {Kind::kInRoot, {"apt update --error-on=any"}}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    if (std::string(row.name) == "an unreachable source") {
      sh("echo 'deb http://127.0.0.1:9/debian bullseye main' >> " + kRoot.string() +
         "/etc/apt/sources.list");
    }
    test::MemoryLog log;
    EXPECT_THROW(EnvBuild::apply_step(row.step, "e7u1", kRoot, log), VelmError);
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors().back(), "构建失败");
  }
}

}  // namespace
}  // namespace velm
