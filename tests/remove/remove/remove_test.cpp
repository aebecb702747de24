// The removal job in the sandbox on a real "shadow" environment: fixture applications installed
// there by dpkg through crun, their host-side packages built and installed for real, their
// records written by the record layer; the application-security and login-manager stand-ins on
// a private bus; apt-get replaced by a recorder (its autoremove would touch the machine's
// packages).
#include "remove/remove/remove.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "common/json/json.h"
#include "common/package/package.h"
#include "common/records/install_record.h"
#include "common/utils/config_manager.h"
#include "support/applicationsec_standin.h"
#include "support/crun_containers.h"
#include "support/login1_standin.h"
#include "support/private_bus.h"
#include "support/shadow_fixture.h"

namespace velm::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;
using Records = std::vector<std::pair<std::string, std::string>>;

// The job appends to this log and the tests judge it by what it wrote there, so SetUp and the
// loops over rows empty the file before the part they want to check.
const fs::path kLog = "/var/log/velm/velm-install.log";
const fs::path kScript = "/etc/velm/systemctl_commands.sh";
const fs::path kWhite = "/etc/velm/whitelist/white";
// install_app writes the control file and desktop entry of the host-side package into this tree,
// after constructing the Package and before calling pack().
const fs::path kVpTree = "/opt/velm-applications/vpws/vp";
const fs::path kAptCalls = "/tmp/velm-apt-calls";
const fs::path kMark = "/tmp/x";
const std::string kUser = "velmdesk";
// It is built from kUser at start-up and so must stay below it: constants of one source file are
// initialised in the order of their definitions.
const fs::path kDesk = "/home/" + kUser + "/桌面";

nlohmann::json active_user(const std::string& name) {
  // The extra pair of braces makes users an array with one object: {"users": [{"uid": 1000,
  // "name": "velmdesk", "state": "active"}]}. Without it users would become the object itself.
  return {{"users", {{{"uid", 1000}, {"name", name}, {"state", "active"}}}}};
}

class Removal : public ShadowFixture {
 protected:
  static void SetUpTestSuite() {
    // This function hides the one of the base class, so the shared environment is set up only if
    // it is called here.
    ShadowFixture::SetUpTestSuite();
    // The account outlives the test process, so it is created only when id does not find it. The
    // -m option gives it the home directory in which SetUp creates the desktop folder.
    if (in_sandbox() && sh("id " + kUser).first != 0) {
      ASSERT_EQ(sh("useradd -m " + kUser).first, 0);
    }
  }

  void SetUp() override {
    ShadowFixture::SetUp();
    // A skip in the base class returns from that SetUp only. Without this line the code below
    // would go on to change PATH, the log and the user's desktop on a machine that is not the
    // sandbox.
    if (IsSkipped()) return;
    write_file("/tmp/velm-stub-bin/apt-get",
               "#!/bin/sh\necho \"apt-get $*\" >>" + kAptCalls.string() + "\n");
    fs::permissions("/tmp/velm-stub-bin/apt-get", fs::perms(0755));
    const std::string path = getenv("PATH");
    // The variable lasts for the whole process and is not restored after a test, so the directory
    // is put in front only once.
    if (path.find("/tmp/velm-stub-bin") == std::string::npos) {
      setenv("PATH", ("/tmp/velm-stub-bin:" + path).c_str(), 1);
    }
    // The absence of a file is what several tests check, kAptCalls for a call of apt-get and kMark
    // for a shell that ran a package name, so leftovers of an earlier test would mislead them.
    for (const fs::path& p : {kAptCalls, kScript, kMark, kWhite}) fs::remove(p);
    // A test may have put a link or a directory with entries here. remove_all deals with both, and
    // of a link it deletes the link and not the target.
    fs::remove_all(kDesk);
    fs::create_directories(kDesk);
    fs::create_directories(kLog.parent_path());
    write_file(kLog, "");
  }

  // The application `spec` installed in "shadow" (and its host-side package on the host unless
  // `host_side` is false), recorded as the installer records it.
  void install_app(const DebSpec& spec, bool host_side = true) {
    const fs::path deb = build_deb(spec, work / "debs");
    const auto [status, out] = install_deb(deb);
    // A failed assertion returns from install_app only; the calling test goes on and fails at its
    // own checks.
    ASSERT_EQ(status, 0) << out;
    const std::string desktop = "/usr/share/applications/" + spec.package + ".desktop";
    if (host_side) {
      Package pkg(deb.string(), log);
      write_file(kVpTree / "DEBIAN/control", "Package: " + spec.package +
                                                 "\nVersion: " + spec.version +
                                                 "\nArchitecture: all\nMaintainer: velm <v@x>\n"
                                                 "Description: host side\n");
      write_file(kVpTree / desktop.substr(1), "[Desktop Entry]\nName=x\nExec=x\n");
      ASSERT_TRUE(pkg.pack());
      ASSERT_TRUE(pkg.install());
      // dpkg's short status has three characters: the wanted state, the actual state and an error
      // flag. "ii " means wanted, installed and without error.
      ASSERT_EQ(host_status(spec.package), "ii ");
    }
    records::InstallRecord r;
    r.version = spec.version;
    r.base_env = "shadow";
    r.package_size = "1";
    r.path = kShadowRoot;
    r.file = {desktop};
    // The record names the package's document directory as a path in the upper layer, not as the
    // environment sees it.
    r.container_file = {upper() + "/usr/share/doc/" + spec.package};
    r.desktop_files = {desktop};
    // The record is written last, once both packages are in place. The removal finds an
    // application by its record: a name without one is reported as not installed.
    add_record(spec.package, records::package_record(r));
  }

  // A record of a package installed nowhere: the purge and the host step find nothing to do.
  static Json plain_record(const std::string& env = "shadow") {
    records::InstallRecord r;
    r.version = "1.0";
    r.base_env = env;
    r.package_size = "1";
    r.path = kShadowRoot;
    return records::package_record(r);
  }
  static void add_record(const std::string& name, const Json& record) {
    ConfigManager::set_config_json(kInstallJson, name, record);
  }
  static Json records_now() { return ConfigManager::get_config_json(kInstallJson); }

  // The job for `names`, run from a terminal or with stdin /dev/null (cron, ssh without -t):
  // absent when it succeeded, else the code it ended with.
  static std::optional<int> remove(const Strings& names, bool terminal = true) {
    // The object has to live until the job has ended, because the job looks at stdin while it
    // runs. It is therefore declared outside the try block.
    const TerminalStdin caller(terminal);
    try {
      // The constructor does the whole removal, so a refusal or failure can only come out as an
      // exception. Only VelmError is turned into a code; anything else fails the test.
      Remove job(names);
    } catch (const VelmError& e) {
      return e.code();
    }
    return std::nullopt;
  }

  // (level, message) of the job's log since SetUp, without the crun back-end's own records of
  // each configuration it writes.
  static Records logged() {
    Records out;
    const std::string text = read_file(kLog);
    for (std::size_t i = 0, j; (j = text.find('\n', i)) != std::string::npos; i = j + 1) {
      const std::string line = text.substr(i, j - i);
      // A line has the form "time - velm - LEVEL - message". The marker is 10 characters long, so
      // for "... - velm - INFO - done" the rest is "INFO - done", the dash is found at 4 and the
      // message starts at 7. Lines without the marker, such as the output of dpkg that follows an
      // error, are skipped.
      const std::size_t at = line.find(" - velm - ");
      if (at == std::string::npos) continue;
      const std::string rest = line.substr(at + 10);
      // The first separator ends the level, so a message that contains " - " itself stays whole.
      const std::size_t dash = rest.find(" - ");
      const std::string message = rest.substr(dash + 3);
      // rfind with position 0 can match only at the start, which makes this a test for a prefix.
      if (message.rfind("crun ", 0) != 0) out.emplace_back(rest.substr(0, dash), message);
    }
    return out;
  }
  static Strings logged_errors() {
    Strings out;
    for (const auto& [level, message] : logged()) {
      if (level == "ERROR") out.push_back(message);
    }
    return out;
  }

  std::string env_status(const std::string& name) {
    // The admindir option makes the host's dpkg-query read the package database of the environment
    // through its merged view.
    const auto [status, out] = run({"dpkg-query", "--admindir=" + merge() + "/var/lib/dpkg", "-W",
                                    "-f=${db:Status-Abbrev}", name});
    // The query fails for a package the database does not know, which gives an empty string. A
    // package removed but not purged would still answer "rc ", so empty means fully purged.
    return status == 0 ? out : "";
  }
  static std::string host_status(const std::string& name) {
    const auto [status, out] = run({"dpkg-query", "-W", "-f=${db:Status-Abbrev}", name});
    return status == 0 ? out : "";
  }

  PrivateBus bus;
  TempDir work{"velm-remove"};
};

TEST_F(Removal, AnApplicationLeavesItsEnvironmentAndTheHost) {
  // The wrapper stands in the environment's systemctl, as the first install into "shadow"
  // leaves it; the prerm's enable is deferred to the host.
  const fs::path wrapper = fs::path(PathManager::CONTAINER_PATH) / "velm-systemctl.py";
  fs::create_directories(wrapper.parent_path());
  fs::copy_file(source_dir() / "platform/container-scripts/velm-systemctl.py", wrapper,
                fs::copy_options::overwrite_existing);
  // The original is saved before the wrapper takes its name; in the other order the real systemctl
  // of the environment would be lost.
  fs::copy_file(merge() + "/usr/bin/systemctl", merge() + "/usr/bin/systemctl.real",
                fs::copy_options::overwrite_existing);
  fs::copy_file(wrapper, merge() + "/usr/bin/systemctl", fs::copy_options::overwrite_existing);
  write_file("/etc/systemd/system/velm-e2e.service",
             "[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n");
  const fs::path wants = "/etc/systemd/system/multi-user.target.wants/velm-e2e.service";
  // Only a link created by this removal may satisfy the check at the end.
  fs::remove(wants);

  // One record goes in before the application's and one after it, to show that taking out an entry
  // leaves its neighbours alone.
  add_record("before", plain_record());
  install_app({.package = "velm-e2e-app",
               .version = "2.0-1",
               .files = {{"/usr/share/doc/velm-e2e-app/README", "r\n"}},
               .scripts = {{"prerm", "#!/bin/sh\nsystemctl enable velm-e2e.service\n"}}});
  add_record("after", plain_record());
  write_file(kDesk / "velm-e2e-app.desktop", "[Desktop Entry]\n");
  // The whitelist names a further path to delete with the application. Here it is a directory with
  // a file in it, so deleting it has to work recursively.
  write_file(kWhite, R"({"velm-e2e-app": {"remove_files": ["/tmp/velm-e2e-leftover"]}})");
  write_file("/tmp/velm-e2e-leftover/f", "x");
  // The expected records are taken before the removal, with only the application's own entry
  // erased.
  Json expected = records_now();
  expected.erase("velm-e2e-app");
  // Without this check the empty status after the removal would prove nothing.
  ASSERT_EQ(env_status("velm-e2e-app"), "ii ");

  ApplicationSecStandIn security(nlohmann::json{{"default", 0}});
  Login1StandIn login1(active_user(kUser));
  EXPECT_EQ(remove({"velm-e2e-app"}), std::nullopt);

  // The comparison is on the file's text, so it covers the formatting as well as the remaining
  // records.
  EXPECT_EQ(read_file(kInstallJson), json_dumps(expected));
  EXPECT_EQ(env_status("velm-e2e-app"), "");
  EXPECT_FALSE(fs::exists(upper() + "/usr/share/doc/velm-e2e-app/README"));
  EXPECT_EQ(host_status("velm-e2e-app"), "");
  EXPECT_FALSE(fs::exists("/usr/share/applications/velm-e2e-app.desktop"));
  EXPECT_FALSE(fs::exists(kDesk / "velm-e2e-app.desktop"));
  EXPECT_FALSE(fs::exists("/tmp/velm-e2e-leftover"));
  EXPECT_TRUE(fs::is_symlink(wants));  // the prerm's command ran on the host afterwards
  EXPECT_FALSE(fs::exists(kScript));
  EXPECT_THAT(security.calls(), ElementsAre("GetPackageUninstallStatus velm-e2e-app"));
  EXPECT_FALSE(fs::exists(kAptCalls)) << "apt must not take the host's other packages";
  // The list is complete and in order: the back-end is chosen first, the package goes next, and
  // the desktop copies are handled after that.
  EXPECT_THAT(logged(), ElementsAre(Pair("INFO", "当前生效容器类型: crun"),
                                    Pair("INFO", "卸载velm-e2e-app成功"),
                                    Pair("INFO",
                                         "desktop files: "
                                         "['/usr/share/applications/velm-e2e-app.desktop']"),
                                    Pair("INFO", "删除桌面文件: velm-e2e-app.desktop")));
  fs::remove(wants);
}

// The install places an application's action files beside the host's, outside its host-side
// package: the removal deletes those of its record that no host package owns.
// Without a terminal on stdin the purge inside the environment runs as from one; a failing one
// says why.
TEST_F(Removal, WithoutATerminal) {
  Login1StandIn login1(active_user(kUser));
  struct Row {
    std::string package;
    std::vector<std::pair<std::string, std::string>> scripts;
    std::optional<int> result;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"velm-quiet", {}, std::nullopt, "卸载velm-quiet成功"},
      {"velm-quiet-bad",
       {{"prerm", "#!/bin/sh\necho cannot stop >&2\nexit 1\n"}},
       13,
       "cannot stop"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.package);
    write_file(kLog, "");
    // Only the one removed whole has a host-side package to take.
    install_app({.package = row.package, .scripts = row.scripts}, !row.result);
    ApplicationSecStandIn security(nlohmann::json{{"default", 0}});
    EXPECT_EQ(remove({row.package}, false), row.result);
    // Both sides are true for velm-quiet, which ends without a code and is purged, and false for
    // velm-quiet-bad, whose prerm exits with 1 and leaves the package known to dpkg.
    EXPECT_EQ(env_status(row.package).empty(), !row.result.has_value());  // purged
    EXPECT_EQ(records_now().contains(row.package), row.result.has_value());
    // The raw text is searched because logged() drops lines without the marker, and the words of
    // the failing script may stand on such a line.
    EXPECT_THAT(read_file(kLog), HasSubstr(row.logged));
  }
}

TEST_F(Removal, ActionFilesLeaveWithTheApplication) {
  const std::string actions = "/usr/share/polkit-1/actions/";
  const std::string placed = actions + "org.velm.e2e.run.policy";
  const std::string owned = actions + "org.freedesktop.policykit.policy";  // polkitd's
  // The content is kept for comparison, as this file belongs to a package of the machine and must
  // come through unchanged.
  const std::string owned_before = read_file(owned);
  write_file(placed, "<policyconfig/>\n");
  write_file("/etc/velm-e2e-kept.policy", "x\n");
  install_app({.package = "velm-e2e-policy", .files = {{"/usr/share/doc/velm-e2e-policy/R", "r"}}});
  Json records = records_now();
  // Only the first of these paths may be deleted. The second belongs to a host package, the third
  // lies outside the actions directory, and the fourth starts with that directory but climbs out
  // of it to /usr/share/polkit-1/actions-x.policy.
  records["velm-e2e-policy"]["file"] =
      Json::array({placed, owned, "/etc/velm-e2e-kept.policy", actions + "../actions-x.policy"});
  add_record("velm-e2e-policy", records["velm-e2e-policy"]);

  ApplicationSecStandIn security(nlohmann::json{{"default", 0}});
  Login1StandIn login1(active_user(kUser));
  EXPECT_EQ(remove({"velm-e2e-policy"}), std::nullopt);
  EXPECT_FALSE(fs::exists(placed));
  EXPECT_EQ(read_file(owned), owned_before);
  EXPECT_TRUE(fs::exists("/etc/velm-e2e-kept.policy"));
  EXPECT_THAT(logged(), Contains(Pair("INFO", "删除polkit文件: " + placed)));
  fs::remove("/etc/velm-e2e-kept.policy");
}

TEST_F(Removal, AdmissionByTheSecurityService) {
  struct Row {
    std::string name;
    std::optional<nlohmann::json> table;  // absent: nobody owns the service's name
    bool slow_bus = false;                // the bus gives up on a reply after a second
    std::optional<int> result;
    std::optional<std::string> error;  // the one ERROR line, by its start
  };
  // Only an answer decides against a removal: 0 allows it and both 1 and -3 refuse it with code
  // 14. When no answer can be had, because the name is absent, the reply is an error or none comes
  // in time, the removal goes ahead and the cause is logged.
  const std::vector<Row> rows = {
      {"answer 0", nlohmann::json{{"default", 0}}, false, std::nullopt, std::nullopt},
      {"answer 1", nlohmann::json{{"default", 1}}, false, 14, std::nullopt},
      {"answer -3", nlohmann::json{{"default", -3}}, false, 14, std::nullopt},
      {"name absent", std::nullopt, false, std::nullopt,
       "获取安全卸载状态 DBus 调用失败: The name com.orvet.ovsdk.applicationsec was not provided"},
      {"error reply", nlohmann::json{{"mode", "error"}}, false, std::nullopt,
       "获取安全卸载状态 DBus 调用失败: the security policy cannot be read"},
      {"no reply", nlohmann::json{{"mode", "silent"}}, true, std::nullopt,
       "获取安全卸载状态 DBus 调用失败: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(kLog, "");
    add_record("velm-adm", plain_record());
    std::optional<PrivateBus> slow;
    if (row.slow_bus) {
      // The limit is in milliseconds. It keeps the silent row short, since the bus itself then
      // ends the wait with an error.
      slow.emplace(PrivateBusOptions{.max_message_size = std::nullopt,
                                     .extra_config = "<limit name=\"reply_timeout\">1000</limit>"});
    }
    std::optional<ApplicationSecStandIn> security;
    if (row.table) security.emplace(*row.table);
    EXPECT_EQ(remove({"velm-adm"}), row.result);
    // Refused: the record stays; allowed: the whole removal ran, the script's run included.
    EXPECT_EQ(records_now().contains("velm-adm"), row.result.has_value());
    EXPECT_FALSE(fs::exists(kScript));
    // An allowed removal finds no host package of that name (none was installed).
    const std::string no_host_package = "宿主机没有安装velm-adm, 不卸载";
    if (row.result) {
      EXPECT_THAT(logged_errors(), IsEmpty());
    } else if (row.error) {
      // The order matters: the failed question to the service is logged before the host step finds
      // no package.
      EXPECT_THAT(logged_errors(), ElementsAre(StartsWith(*row.error), no_host_package));
    } else {
      EXPECT_THAT(logged_errors(), ElementsAre(no_host_package));
    }
    if (security) {
      EXPECT_THAT(security->calls(), ElementsAre("GetPackageUninstallStatus velm-adm"));
    }
    ConfigManager::set_config_json(kInstallJson, "velm-adm");
  }
}

TEST_F(Removal, ARefusalEndsTheJobAtThatPackage) {
  for (const char* name : {"velm-one", "velm-two", "velm-three"}) add_record(name, plain_record());
  // The table allows every package except velm-two.
  ApplicationSecStandIn security(nlohmann::json{{"default", 0}, {"uninstall", {{"velm-two", 1}}}});
  ::testing::internal::CaptureStdout();
  // velm-none has no record and is passed over without a question to the service. velm-one is
  // removed, velm-two is refused with 14, and velm-three is never reached, so its record stays and
  // the service sees just two calls.
  EXPECT_EQ(remove({"velm-none", "velm-one", "velm-two", "velm-three"}), 14);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "应用包: velm-none未安装 \n");
  const Json left = records_now();
  EXPECT_FALSE(left.contains("velm-one"));
  EXPECT_TRUE(left.contains("velm-two"));
  EXPECT_TRUE(left.contains("velm-three"));
  EXPECT_THAT(security.calls(), ElementsAre("GetPackageUninstallStatus velm-one",
                                            "GetPackageUninstallStatus velm-two"));
  EXPECT_THAT(logged(), Contains(Pair("WARNING", "应用包: velm-none未安装")));
  // The marker has to go even when the job ends with an exception, or it would outlast the job.
  EXPECT_FALSE(fs::exists(Remove::LOCK_FILE));
}

// A running application is stopped before anything of it is removed; one that cannot be stopped
// is not removed at all.
TEST_F(Removal, ARunningApplicationIsStoppedFirst) {
  CrunContainers containers("/tmp/velm-remove-containers");
  const std::string running = "crun_velm-run-app_" + uuid();
  // This name differs from the first by one letter before the underscore. A match on
  // "crun_velm-run-app" alone would stop this container too.
  const std::string other = "crun_velm-run-appx_" + uuid();
  containers.start(running);
  containers.start(other);
  ApplicationSecStandIn security(nlohmann::json{{"default", 0}});
  // The job's output on stdout is captured and thrown away. The code is kept in a variable because
  // the capture has to be ended before returning.
  const auto removal = [&] {
    ::testing::internal::CaptureStdout();
    const auto code = remove({"velm-run-app"});
    ::testing::internal::GetCapturedStdout();
    return code;
  };

  // Every delete fails: refused, the record and the container stay.
  add_record("velm-run-app", plain_record());
  // The stub comes before the real crun on the PATH and fails for delete only. Everything else
  // goes to /usr/bin/crun by its full path; the bare name would find the stub again and never end.
  write_file("/tmp/velm-stub-bin/crun",
             "#!/bin/sh\n[ \"$1\" = delete ] && exit 1\nexec /usr/bin/crun \"$@\"\n");
  fs::permissions("/tmp/velm-stub-bin/crun", fs::perms(0755));
  EXPECT_EQ(removal(), VelmErrors::REMOVE_ERROR.code);
  // With the stub gone the same call reaches the real crun, so the second attempt can stop the
  // container.
  fs::remove("/tmp/velm-stub-bin/crun");
  EXPECT_TRUE(records_now().contains("velm-run-app"));
  EXPECT_EQ(containers.listed(), (std::set<std::string>{running, other}));
  EXPECT_THAT(logged_errors(),
              Contains("应用 velm-run-app 正在运行, 其容器 " + running + " 无法停止, 不卸载"));

  // Stopped, then removed; another application's container stays.
  EXPECT_EQ(removal(), std::nullopt);
  EXPECT_FALSE(records_now().contains("velm-run-app"));
  EXPECT_EQ(containers.listed(), std::set<std::string>{other});
  // The count is 1 and not 2, which shows that the similarly named container was not taken for an
  // instance.
  EXPECT_THAT(logged(), Contains(Pair("INFO", "应用 velm-run-app 正在运行, 先停止它的 1 个实例")));
}

TEST_F(Removal, FailuresKeepTheRecord) {
  Login1StandIn login1(active_user(kUser));
  const std::string keep = "当前卸载驱动包 不删除";
  struct Row {
    std::string name;
    std::string package;
    std::function<void()> prepare;
    std::optional<int> result;
    bool record_stays;
    std::function<void()> check;
  };
  const std::vector<Row> rows = {
      {"the environment's dpkg fails", "velm-bad-prerm",
       [&] {
         // It has no host-side package, so the code 13 can only come from the purge in the
         // environment.
         install_app({.package = "velm-bad-prerm", .scripts = {{"prerm", "#!/bin/sh\nexit 1\n"}}},
                     false);
       },
       13, true,
       [&] {
         EXPECT_NE(env_status("velm-bad-prerm"), "");
         EXPECT_THAT(read_file(kScript), HasSubstr("#!/bin/bash\n"));  // it stays for the next run
         // The cause follows: dpkg's own lines.
         EXPECT_THAT(logged_errors(),
                     ElementsAre(StartsWith(
                         "软件包卸载失败: 在环境 shadow 中清除 velm-bad-prerm 失败 (退出状态 ")));
         EXPECT_THAT(read_file(kLog), HasSubstr("pre-removal script subprocess returned error"));
       }},
      {"the host's dpkg -P fails: another host package needs it", "velm-needed",
       [&] {
         install_app({.package = "velm-needed"});
         // The dependency makes dpkg refuse to purge velm-needed from the host, while the
         // environment does not know this second package and lets its own copy go.
         const fs::path user = build_deb(
             {.package = "velm-needs-it", .fields = {{"Depends", "velm-needed"}}}, work / "debs");
         ASSERT_EQ(run({"dpkg", "-i", user.string()}).first, 0);
         write_file(kDesk / "velm-needed.desktop", "[Desktop Entry]\n");
         write_file(kWhite, R"({"velm-needed": {"remove_files": ["/tmp/velm-needed-left"]}})");
         write_file("/tmp/velm-needed-left", "x");
       },
       13, true,
       [&] {
         EXPECT_EQ(env_status("velm-needed"), "");
         // The first letter is the wanted state, which the attempted purge may have changed. Only
         // the rest is compared, so "pi " passes as well as "ii ".
         EXPECT_EQ(host_status("velm-needed").substr(1), "i ");    // still installed
         EXPECT_FALSE(fs::exists(kDesk / "velm-needed.desktop"));  // the later steps ran
         EXPECT_FALSE(fs::exists("/tmp/velm-needed-left"));
         EXPECT_THAT(logged_errors(), ElementsAre("卸载velm-needed失败, 存在残留"));
         EXPECT_FALSE(fs::exists(kAptCalls));
       }},
      {"an upgrade record", "velm-migrated",
       [&] {
         Json r = plain_record();
         r["upgrade"] = true;
         // The path differs from that of a normal record, so the log line shows that the directory
         // is taken from the record.
         r["path"] = "/opt/velm-applications/upgrade-old";
         add_record("velm-migrated", r);
       },
       std::nullopt, false,
       [&] {
         EXPECT_THAT(logged(),
                     Contains(Pair("INFO", keep + "/opt/velm-applications/upgrade-old目录")));
         EXPECT_THAT(mounts_below("/opt/velm-applications/upgrade-old"), IsEmpty());
       }},
      {"a driver record, with the default back-end type", "velm-driver",
       [&] {
         Json r = plain_record();
         r["driver"] = true;
         add_record("velm-driver", r);
         set_container_type(std::nullopt);  // "bwrap": the purge runs with crun
       },
       std::nullopt, false,
       [&] {
         EXPECT_THAT(logged(), Contains(Pair("INFO", keep + kShadowRoot + "目录")));
         EXPECT_THAT(logged(), Contains(Pair("WARNING", "容器类型 bwrap 不能运行应用，改用 crun")));
         // The setting would otherwise stay for the rows that follow.
         set_container_type("crun");
       }},
      {"a DKMS record", "velm-dkms",
       [&] {
         Json r = plain_record();
         r["dkms"] = true;
         add_record("velm-dkms", r);
       },
       std::nullopt, false,
       [&] {
         EXPECT_THAT(logged(), Contains(Pair("INFO", std::string("当前卸载dkms包 不删除") +
                                                         kShadowRoot + "目录")));
       }},
      {"an environment release.json does not know", "velm-lost",
       [&] { add_record("velm-lost", plain_record("e9")); }, 5, true,
       [&] {
         EXPECT_THAT(logged_errors(),
                     ElementsAre(AllOf(HasSubstr("velm-lost"), HasSubstr("'e9'"))));
       }},
      {"a record without base_env", "velm-nowhere",
       [&] {
         Json r = plain_record();
         // Without base_env there is no environment to purge from. The job ends with the same code
         // 5 as for an unknown environment and keeps the record.
         r.erase("base_env");
         add_record("velm-nowhere", r);
       },
       5, true, [&] { EXPECT_THAT(logged_errors(), ElementsAre(HasSubstr("velm-nowhere"))); }},
      {"a hostile key", "x;touch /tmp/x", [&] { add_record("x;touch /tmp/x", plain_record()); }, 13,
       true,
       [&] {
         EXPECT_FALSE(fs::exists(kMark));
         // Refused before anything ran: no back-end was chosen.
         EXPECT_THAT(logged(),
                     ElementsAre(Pair("ERROR", "应用包名不合法, 不卸载: 'x;touch /tmp/x'")));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(kLog, "");
    fs::remove(kScript);
    fs::remove(kAptCalls);
    row.prepare();
    // Read after the row's preparation, which adds the record, so any later difference comes from
    // the removal.
    const std::string before = read_file(kInstallJson);
    ApplicationSecStandIn security(nlohmann::json{{"default", 0}});
    EXPECT_EQ(remove({row.package}), row.result);
    if (row.record_stays) {
      // The whole text is compared: a failed removal may not even rewrite the file in another
      // form.
      EXPECT_EQ(read_file(kInstallJson), before);
    } else {
      EXPECT_FALSE(records_now().contains(row.package));
    }
    // The row's own checks come last because some of them also put settings back.
    row.check();
    // Only one row writes a whitelist, and it must not apply to the rows after it.
    fs::remove(kWhite);
  }
}

TEST_F(Removal, DesktopCopies) {
  const fs::path elsewhere = "/tmp/velm-elsewhere";
  struct Row {
    std::string name;
    // An absent list and an empty one are told apart: the empty one is still logged as "desktop
    // files: []", the absent one logs nothing.
    std::optional<Strings> desktop_files;  // absent: the record has no such key
    nlohmann::json users;
    std::function<void()> prepare;
    Strings left;  // what the folder holds afterwards
    Records logged;
  };
  const auto entry = [](const std::string& n) { return "/usr/share/applications/" + n; };
  const auto files = [](const Strings& names) {
    for (const auto& n : names) write_file(kDesk / n, "[Desktop Entry]\n");
  };
  const std::string listed = "desktop files: ['/usr/share/applications/foo.desktop']";
  const std::vector<Row> rows = {
      {"only the exact name",
       Strings{entry("foo.desktop")},
       active_user(kUser),
       [&] {
         files({"foo.desktop", "Foo.desktop", "foo.desktop.bak"});
       },
       {"Foo.desktop", "foo.desktop.bak"},
       {{"INFO", listed}, {"INFO", "删除桌面文件: foo.desktop"}}},
      {"hidden names",
       Strings{entry(".hidden.desktop"), "plain-name.desktop"},
       active_user(kUser),
       [&] {
         // The second entry has no directory part. Only the last component of an entry is looked
         // for in the folder, so both forms work.
         files({".hidden.desktop", "plain-name.desktop"});
       },
       {},
       {{"INFO",
         "desktop files: ['/usr/share/applications/.hidden.desktop', 'plain-name.desktop']"},
        {"INFO", "删除桌面文件: .hidden.desktop"},
        {"INFO", "删除桌面文件: plain-name.desktop"}}},
      {"the folder is a link to another directory",
       Strings{entry("foo.desktop")},
       active_user(kUser),
       [&] {
         // The folder becomes a link to a directory that holds a matching name. The link must not
         // be followed, so nothing is deleted and nothing beyond the list is logged.
         fs::remove_all(kDesk);
         write_file(elsewhere / "foo.desktop", "[Desktop Entry]\n");
         fs::create_directory_symlink(elsewhere, kDesk);
       },
       {},
       {{"INFO", listed}}},
      {"a directory named like an entry",
       Strings{entry("foo.desktop"), entry("bar.desktop")},
       active_user(kUser),
       [&] {
         // A directory is reported and left alone, and the loop goes on: bar.desktop after it is
         // still deleted.
         fs::create_directories(kDesk / "foo.desktop");
         files({"bar.desktop"});
       },
       {"foo.desktop"},
       {{"INFO",
         "desktop files: ['/usr/share/applications/foo.desktop', "
         "'/usr/share/applications/bar.desktop']"},
        {"ERROR", "删除桌面文件失败: " + kDesk.string() + "/foo.desktop 是目录"},
        {"INFO", "删除桌面文件: bar.desktop"}}},
      {"no active user",
       Strings{entry("foo.desktop")},
       {{"users", {{{"uid", 1000}, {"name", kUser}, {"state", "online"}}}}},
       [&] { files({"foo.desktop"}); },
       {"foo.desktop"},
       {{"INFO", listed}}},
      {"a user name that climbs",
       Strings{entry("foo.desktop")},
       active_user("../" + kUser),
       [&] { files({"foo.desktop"}); },
       {"foo.desktop"},
       {{"INFO", listed}, {"ERROR", "用户名不合法, 不删除桌面文件: '../" + kUser + "'"}}},
      {"no folder",
       Strings{entry("foo.desktop")},
       active_user(kUser),
       [&] { fs::remove_all(kDesk); },
       {},
       {{"INFO", listed}}},
      {"an empty list",
       Strings{},
       active_user(kUser),
       [&] { files({"foo.desktop"}); },
       {"foo.desktop"},
       {{"INFO", "desktop files: []"}}},
      {"no desktop_files key",
       std::nullopt,
       active_user(kUser),
       [&] { files({"foo.desktop"}); },
       {"foo.desktop"},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(elsewhere);
    fs::remove_all(kDesk);
    fs::create_directories(kDesk);
    row.prepare();
    Login1StandIn login1(row.users);
    // An empty list makes the constructor do no removal, which leaves an object whose one step can
    // be called by itself.
    Remove removal({});
    // The record is set by hand, so the step sees the row's desktop_files and nothing else.
    removal.conf = Json::object();
    if (row.desktop_files) removal.conf["desktop_files"] = *row.desktop_files;
    write_file(kLog, "");
    removal._remove_desktop_files("app");
    EXPECT_EQ(logged(), row.logged);
    Strings left;
    // symlink_status does not follow a link, so for the row with a linked folder, as for the one
    // without a folder, the list stays empty.
    if (fs::is_directory(fs::symlink_status(kDesk))) {
      for (const auto& e : fs::directory_iterator(kDesk)) left.push_back(e.path().filename());
      // The order of a directory listing is unspecified. Sorting goes by bytes, which puts
      // Foo.desktop before foo.desktop.bak.
      std::sort(left.begin(), left.end());
    }
    EXPECT_EQ(left, row.left);
    if (fs::is_symlink(kDesk)) {
      EXPECT_TRUE(fs::exists(elsewhere / "foo.desktop"));
    }
  }
}

// On the environment's real overlay: while the application is installed, its desktop entry is
// on the host too (the host-side package) and so below the environment's copy; the purge then
// leaves a whiteout in the upper layer, and the export left a backup of the environment's copy.
// Neither may stay to hide a same-named host file from the environment later.
TEST_F(Removal, TheUpperLayerKeepsNoLeftoversOfTheApplication) {
  // It has no leading slash because it is appended to the upper layer, the merged view and the
  // root in turn.
  const std::string entry = "usr/share/applications/velm-layered.desktop";
  install_app({.package = "velm-layered",
               .files = {{"/" + entry, "[Desktop Entry]\nName=env\n"},
                         {"/usr/share/doc/velm-layered/README", "r\n"}}});
  // The two copies differ in their text, Name=env in the environment and Name=x on the host, so
  // reading a file tells which of them it is.
  ASSERT_EQ(read_file("/" + entry), "[Desktop Entry]\nName=x\nExec=x\n");  // the host side
  // What the export does: the environment's copy kept aside, the host's put in its place.
  fs::copy_file(merge() + "/" + entry, merge() + "/" + entry + ".bak");
  // Writing through the merged view puts a copy of the host's entry into the upper layer. The
  // backup has to be made first, as this overwrites its source.
  fs::copy_file("/" + entry, merge() + "/" + entry, fs::copy_options::overwrite_existing);
  records::InstallRecord r;
  r.version = "1.0";
  r.base_env = "shadow";
  r.package_size = "1";
  r.path = kShadowRoot;
  r.file = {"/" + entry, merge() + "/" + entry + ".bak"};
  for (const std::string& rel : {entry, std::string("usr/share/doc/velm-layered/README")}) {
    // Each file is listed under both its path in the upper layer and its path in the merged view.
    r.container_file.push_back(upper() + "/" + rel);
    r.container_file.push_back(merge() + "/" + rel);
  }
  r.desktop_files = {"/" + entry};
  // install_app has already stored a simpler record under this name; this one takes its place.
  add_record("velm-layered", records::package_record(r));

  ApplicationSecStandIn security(nlohmann::json{{"default", 0}});
  Login1StandIn login1(active_user(kUser));
  ASSERT_EQ(remove({"velm-layered"}), std::nullopt) << read_file(kLog);
  EXPECT_THAT(logged_errors(), IsEmpty());
  EXPECT_EQ(host_status("velm-layered"), "");

  auto upper_kind = [](const std::string& rel) {
    struct stat st {};
    if (::lstat((upper() + "/" + rel).c_str(), &st) != 0) return std::string("none");
    // overlayfs marks a deleted lower file with a character device of the same name in the upper
    // layer. lstat is needed to see the entry itself.
    return std::string(S_ISCHR(st.st_mode) ? "whiteout" : "file");
  };
  EXPECT_EQ(upper_kind(entry), "none");
  EXPECT_EQ(upper_kind(entry + ".bak"), "none");
  EXPECT_FALSE(fs::exists(merge() + "/" + entry + ".bak"));
  // A host file of the same name, later, is the environment's again.
  write_file("/" + entry, "[Desktop Entry]\nName=later\n");
  // Reading through the merged view proves it: with nothing of that name in the upper layer, the
  // host's new file shows through.
  EXPECT_EQ(read_file(merge() + "/" + entry), "[Desktop Entry]\nName=later\n");
  fs::remove("/" + entry);
}

TEST_F(Removal, AnEmptyListTakesAndReleasesTheMarkerOnly) {
  EXPECT_EQ(remove({}), std::nullopt);
  EXPECT_FALSE(fs::exists(Remove::LOCK_FILE));
  // Not even the choice of a back-end is logged, which other removals record as their first line.
  EXPECT_THAT(logged(), IsEmpty());
}

}  // namespace
}  // namespace velm::test
