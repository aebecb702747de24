// The job service's install with the real velm -e ENV -i as its front end, into "shadow" over
// the sandbox's root with real crun and dpkg: the stage texts of the front end and of the
// in-environment installer move the progress through its four stages to success, and failures
// of the front end (the security service's refusal, an unmet dependency that the installer
// writes to the error-message file) reach the final signal with their codes and texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "bus/velmdbus/velm_dbus.h"
#include "common/errors/errors.h"
#include "common/json/json.h"
#include "common/process/shell_quote.h"
#include "common/utils/path_manager.h"
#include "job_service_fixture.h"
#include "support/applicationsec_standin.h"
#include "support/deb_fixture.h"
#include "support/drop_caches_catcher.h"
#include "support/support.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::count_of;
using test::DebSpec;
using test::describe;
using test::expect_in_order;
using test::JobClient;
using test::JobSignal;
using test::read_file;
using test::ServiceProcess;
using test::sh;
using test::write_file;
namespace fs = std::filesystem;

const std::string kShadowUpper = "/opt/velm-applications/shadow/upper";

// The security service is a peer of the system bus, which denies by default.
const char* kSecurityPolicy =
    R"(<policy context="default"><allow own="com.orvet.ovsdk.applicationsec"/>)"
    R"(<allow send_destination="com.orvet.ovsdk.applicationsec"/></policy>)";

class RealInstall : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(test::in_sandbox());
    test::install_service_files();
    // Layers on a tmpfs, container scripts, settings library, label and execution-control
    // stand-ins, "shadow" registered, the crun back-end.
    ASSERT_EQ(sh("'" + (test::source_dir() / "tests/support/install-host").string() + "' '" +
                 test::source_dir().string() + "' '" + test::binary_dir().string() + "'")
                  .first,
              0);
    test::use_real_front_end(VELM_BIN);
  }
  void SetUp() override {
    std::error_code ec;
    fs::remove(VelmDbus::INSTALL_MARKER, ec);
    test::PrivateBusOptions options;
    options.system = true;
    options.extra_config = kSecurityPolicy;
    bus_ = std::make_unique<test::PrivateBus>(options);
    security_ = std::make_unique<test::ApplicationSecStandIn>(
        nlohmann::json{{"default", 0}, {"install", {{"velm-refused", 1}}}});
  }
  void TearDown() override {
    security_.reset();
    bus_.reset();
  }

  // One install over the bus, call to final signal; checks what every ending shares.
  std::vector<JobSignal> install(const fs::path& deb) {
    ServiceProcess service(1000);
    const std::size_t idle = service.threads();
    log_at_ = test::log_size();
    JobClient client;
    EXPECT_EQ(client.call("install", {"shadow", deb.string()}), 1);
    const auto signals = client.until_final(600s);
    for (const auto& s : signals) EXPECT_EQ(s.name, process::shell_quote(deb.string()));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(client.all().size(), signals.size()) << "a signal after the final one";
    test::wait_idle(service, idle);
    EXPECT_FALSE(fs::exists(VelmDbus::INSTALL_MARKER));
    return signals;
  }

  test::TempDir work_{"velm-real-install"};
  test::DropCachesCatcher drop_;  // every install drops the page cache: not the machine's, here
  std::unique_ptr<test::PrivateBus> bus_;
  std::unique_ptr<test::ApplicationSecStandIn> security_;
  std::size_t log_at_ = 0;
};

TEST_F(RealInstall, ThroughItsFourStagesToSuccess) {
  DebSpec spec{"velm-road"};
  spec.files = {{"/usr/share/applications/velm-road.desktop",
                 "[Desktop Entry]\nType=Application\nName=Road\nExec=/usr/bin/velm-road\n"},
                {"/usr/bin/velm-road", "#!/bin/sh\necho road\n"}};
  spec.executables = {"/usr/bin/velm-road"};
  const auto signals = install(test::build_deb(spec, work_.path()));
  SCOPED_TRACE(describe(signals));
  ASSERT_FALSE(signals.empty());
  std::vector<int> stages;
  int last = 0;
  for (std::size_t i = 0; i + 1 < signals.size(); ++i) {
    const auto& s = signals[i];
    EXPECT_EQ(s.status, 1);
    EXPECT_GE(s.progress, last);
    if ((s.progress == 20 || s.progress == 80 || s.progress == 90 || s.progress == 99) &&
        s.progress > last) {
      stages.push_back(s.progress);
    }
    last = s.progress;
  }
  EXPECT_EQ(stages, (std::vector<int>{20, 80, 90, 99}));
  EXPECT_EQ(signals.back().progress, 100);
  EXPECT_EQ(signals.back().status, 0);
  EXPECT_EQ(signals.back().error_info, "安装成功");

  const auto out = test::messages_through(log_at_, "INFO - 进入阶段 5，最大进度设为 99%");
  expect_in_order(out,
                  {"INFO - 进入阶段 2，最大进度设为 80%", "INFO - 进入阶段 3，最大进度设为 90%",
                   "INFO - 进入阶段 4，最大进度设为 99%", "INFO - 进入阶段 5，最大进度设为 99%"});
  // In the environment, on the host through its host-side package, and in the records.
  EXPECT_EQ(test::dpkg_status(kShadowUpper + "/var/lib/dpkg/status", "velm-road"),
            "install ok installed");
  EXPECT_EQ(test::dpkg_status("/var/lib/dpkg/status", "velm-road"), "install ok installed");
  const Json records = json_loads(read_file(PathManager::INSTALL_JSON));
  ASSERT_TRUE(records.contains("velm-road")) << records.dump();
  EXPECT_EQ(records["velm-road"]["base_env"], "shadow");
  EXPECT_THAT(security_->calls(), testing::ElementsAre("GetPackageInstallStatus velm-road"));
  sh("dpkg -P velm-road >/dev/null 2>&1");
}

TEST_F(RealInstall, FailuresReachTheFinalSignalWithTheirCodes) {
  struct Case {
    const char* what;
    DebSpec spec;
    int code;
    std::string_view error_info;  // the start of the final signal's text
    std::string names;            // what the text must also hold
  };
  const Case cases[] = {
      {"the security service refuses", DebSpec{"velm-refused"},
       VelmErrors::OVSEC_REJECT_INSTALL.code, VelmErrors::OVSEC_REJECT_INSTALL.second(), ""},
      {"an unmet dependency",
       DebSpec{.package = "velm-needy", .fields = {{"Depends", "velm-absent-package"}}},
       VelmErrors::DEPENDS_ERROR.code, VelmErrors::DEPENDS_ERROR.second(), "velm-absent-package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto signals = install(test::build_deb(c.spec, work_.path()));
    SCOPED_TRACE(describe(signals));
    ASSERT_FALSE(signals.empty());
    EXPECT_EQ(signals.back().status, -c.code);
    EXPECT_LT(signals.back().progress, 100);
    EXPECT_EQ(signals.back().error_info.rfind(c.error_info, 0), 0u) << signals.back().error_info;
    EXPECT_NE(signals.back().error_info.find(c.names), std::string::npos);
    EXPECT_EQ(test::dpkg_status(kShadowUpper + "/var/lib/dpkg/status", c.spec.package), "");
    EXPECT_EQ(test::dpkg_status("/var/lib/dpkg/status", c.spec.package), "");
  }
}

}  // namespace
}  // namespace velm
