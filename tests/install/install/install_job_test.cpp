// The installation job end to end in the sandbox: real crun, chroot and dpkg installing fixture
// .debs into "shadow" (the sandbox's own root underneath) and into an environment over a small
// dpkg root, with the container scripts, the label library and ovexectl as stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "common/container/crun.h"
#include "common/errors/errors.h"
#include "common/text/lines.h"
#include "common/utils/guards.h"
#include "install/install/install.h"
#include "support/applicationsec_standin.h"
#include "support/drop_caches_catcher.h"
#include "support/private_bus.h"
#include "support/shadow_fixture.h"

namespace velm::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

const std::string kLog = "/var/log/velm/velm-install.log";
const std::string kScripts = "/usr/share/velm/container-scripts";
const std::string kTini = "/usr/share/velm/plugins/tini/tini";
const std::string kLabelLib = "/usr/lib/libmirtlabelmgr.so";
const std::string kExectlLib = "/usr/lib/libovsec2_exectl_wlist.so.0.0.0";
const std::string kErrorFile = "/etc/velm/error-message";
const std::string kBrowserList = "/etc/velm/host-browser-list";
const std::string kShadow = "/opt/velm-applications/shadow";
const std::string kServiceScript = "/etc/velm/systemctl_commands.sh";

// The messages of the log's records from `from` on, each "LEVEL - message".
Strings records(const std::string& text) {
  static const std::regex record(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - velm - (\w+) - (.*)$)");
  Strings out;
  for (const auto& line : text::split_newlines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, record)) out.push_back(m[1].str() + " - " + m[2].str());
  }
  return out;
}

std::size_t index_of(const Strings& lines, const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

std::string file_mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o}", st.st_mode & 07777);
}

// A fresh file renamed over `to`: a library this process has loaded keeps its own pages.
void install_file(const fs::path& from, const fs::path& to) {
  const fs::path fresh = to.string() + ".new";
  fs::copy_file(from, fresh, fs::copy_options::overwrite_existing);
  fs::rename(fresh, to);
}

class InstallJob : public ShadowFixture {
 protected:
  void SetUp() override {
    ShadowFixture::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(kScripts);
    for (const char* s : {"agent.py", "fix_depends.py", "dpkg-wrapper.sh", "velm-systemctl.py"}) {
      fs::copy_file(source_dir() / "platform/container-scripts" / s, kScripts + "/" + s,
                    fs::copy_options::overwrite_existing);
    }
    // tini of the environment: runs the command.
    if (!fs::exists(kTini)) {
      write_file(kTini, "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n");
      fs::permissions(kTini, fs::perms(0755));
    }
    install_file(LABELMGR_STANDIN, kLabelLib);
    install_file(EXECTL_STANDIN, kExectlLib);
    install_file(OVEXECTL_STANDIN, "/usr/bin/ovexectl");
    setenv("LABELMGR_STANDIN_RECORD", (work / "label.jsonl").c_str(), 1);
    setenv("EXECTL_WLIST_STANDIN_RECORD", (work / "exectl.jsonl").c_str(), 1);
    setenv("OVEXECTL_LOG", (work / "ovexectl.log").c_str(), 1);
    unsetenv("LABELMGR_STANDIN_RESULT");
    unsetenv("OVEXECTL_EXIT");
    // The security service admits every package unless a case asks otherwise.
    security = std::make_unique<ApplicationSecStandIn>(nlohmann::json{{"default", 0}});
    fs::create_directories("/etc/velm");
    write_file(kLog, "");  // the job's log stays open in this process
    fs::remove(kErrorFile);
    fs::remove(kServiceScript);
    // The host's unit of the demo packages, so that the deferred enable has something to do.
    for (const char* name : {"velm-demo", "velm-demo2"}) {
      write_file(fmt::format("/etc/systemd/system/{}.service", name),
                 "[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n");
      fs::remove(wants(name));
    }
  }
  static fs::path wants(const std::string& name) {
    return "/etc/systemd/system/multi-user.target.wants/" + name + ".service";
  }
  void TearDown() override {
    // The host-side packages of the installs go with their records, as a removal would take
    // them: the next case installs the same names afresh.
    if (in_sandbox()) {
      sh("dpkg-query -W -f='${Package} ${X-Velm-Host-Package}\\n' | "
         "awk '$2 == \"yes\" { print $1 }' | xargs -r dpkg -P >/dev/null 2>&1");
    }
    security.reset();
    unsetenv("LABELMGR_STANDIN_RECORD");
    unsetenv("EXECTL_WLIST_STANDIN_RECORD");
    unsetenv("OVEXECTL_LOG");
    ShadowFixture::TearDown();
  }

  // Runs one job from a terminal (or with stdin /dev/null); 0 when it returned, else the code of
  // its VelmError.
  int run_job(const std::string& env, const Strings& debs, bool chroot = false,
              std::optional<std::string> subsystem = std::nullopt, bool terminal = true) {
    const TerminalStdin caller(terminal);
    try {
      Install installed(env, debs, chroot, subsystem);
      EXPECT_TRUE(GlobalSingleton::marker_held(Install::LOCK_FILE));
    } catch (const VelmError& e) {
      return e.code();
    }
    return 0;
  }

  Strings log_records() { return fs::exists(kLog) ? records(read_file(kLog)) : Strings{}; }
  Strings lines_of(const fs::path& f) {
    return fs::exists(f) ? text::split_newlines(read_file(f)) : Strings{};
  }

  // A package with a desktop entry and a unit that its postinst enables.
  fs::path demo(const std::string& name = "velm-demo", const std::string& postinst_tail = "") {
    DebSpec spec;
    spec.package = name;
    spec.files = {{"/usr/share/applications/" + name + ".desktop",
                   "[Desktop Entry]\nType=Application\nName=Demo\nExec=/usr/bin/" + name + "\n"},
                  {"/usr/bin/" + name, "#!/bin/sh\necho demo\n"},
                  {"/lib/systemd/system/" + name + ".service", "[Service]\nExecStart=/bin/true\n"}};
    spec.scripts = {
        {"postinst", "#!/bin/sh\nsystemctl enable " + name + ".service\n" + postinst_tail}};
    return build_deb(spec, work.path());
  }

  static std::string dpkg_status(const std::string& upper_root, const std::string& package) {
    return test::dpkg_status(upper_root + "/var/lib/dpkg/status", package);
  }

  // The records of the label and whitelist stand-ins, one JSON object per call.
  std::vector<Json> calls_in(const fs::path& record) {
    std::vector<Json> out;
    for (const auto& l : lines_of(record)) out.push_back(json_loads(l));
    return out;
  }

  TempDir work{"velm-install-job"};
  DropCachesCatcher drop;  // every install drops the page cache: not the machine's, here
  PrivateBus bus;
  std::unique_ptr<ApplicationSecStandIn> security;
};

TEST_F(InstallJob, IntoShadowThroughCrun) {
  const std::string host_dpkg = read_file("/usr/bin/dpkg");
  const fs::path deb = demo();
  ASSERT_EQ(run_job("shadow", {deb.string()}), 0) << read_file(kLog);
  EXPECT_FALSE(fs::exists(Install::LOCK_FILE));

  const Strings lines = log_records();
  const Strings banners{"INFO - ============ 安装前检测 ============",
                        "INFO - ============ 创建容器 ============",
                        "INFO - velm基础环境dpkg文件标记设置成功",
                        "INFO - ============ 安装命令构建 ============",
                        "INFO - ============ Building installation command ============",
                        "INFO - Installation succeeded",
                        "INFO - Dependencies resolved",
                        "INFO - ============ 资源处理 ============",
                        "INFO - ============ postinstall脚本执行 ============"};
  std::size_t last = 0;
  for (const auto& b : banners) {
    const std::size_t at = index_of(lines, b);
    ASSERT_LT(at, lines.size()) << b << "\n" << read_file(kLog);
    EXPECT_GE(at, last) << b;
    last = at;
  }

  EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-demo"), "install ok installed");
  EXPECT_TRUE(fs::is_empty(Crun::CONFIG_DIR));  // the run's configuration went with it
  EXPECT_EQ(read_file("/usr/bin/dpkg"), host_dpkg);
  EXPECT_EQ(read_file(kShadow + "/upper/usr/bin/dpkg"), read_file(kScripts + "/dpkg-wrapper.sh"));
  EXPECT_EQ(read_file(kShadow + "/upper/usr/bin/dpkg.real"), host_dpkg);
  for (const char* f :
       {"agent.py", "fix_depends.py", "systemctl.real", "velm-systemctl.py", "tini"}) {
    EXPECT_TRUE(fs::exists(kShadow + "/upper/usr/bin/" + f)) << f;
  }
  EXPECT_FALSE(fs::exists(kShadow + "/upper/usr/bin/systemctl"));
  // The postinst's enable was deferred and then ran on the host.
  EXPECT_TRUE(fs::is_symlink(wants("velm-demo")));
  EXPECT_FALSE(fs::exists(kServiceScript));
  EXPECT_FALSE(fs::exists(kBrowserList));
  EXPECT_FALSE(fs::exists(Install::WORKING_COPY));
  EXPECT_FALSE(fs::exists("/tmp/velm-demo"));
  // What the preparation put into "shadow" is not the first package's to export.
  const Json records = json_loads(read_file(kInstallJson));
  for (const auto& f : records["velm-demo"]["file"]) {
    EXPECT_FALSE(f.get<std::string>().starts_with("/opt/velm/")) << f;
  }

  // The service was asked about the control field's name, not the file's.
  EXPECT_THAT(security->calls(), ElementsAre("GetPackageInstallStatus velm-demo"));
  const std::vector<Json> labels = calls_in(work / "label.jsonl");
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0]["call"], "setLabelForVelmBaseFiles");
  EXPECT_NE(labels[0].dump().find("velm-systemctl.py"), std::string::npos);
  const Strings exectl = lines_of(work / "ovexectl.log");
  ASSERT_EQ(exectl.size(), 1u);
  EXPECT_EQ(text::split_newlines(std::regex_replace(exectl[0], std::regex(" "), "\n")).size(),
            10u);  // "-s" and nine paths
  // The package's files in the environment, each in the upper layer and the merged view, then
  // the deferred-service script; the whitelist gets the same.
  EXPECT_EQ(labels[1]["call"], "setLabelForVelm");
  EXPECT_EQ(labels[1]["app_name"], "velm-demo");
  const Json& files = labels[1]["app_files"];
  ASSERT_GE(files.size(), 7u);
  EXPECT_EQ(files.back(), kServiceScript);
  for (const char* f : {"/usr/bin/velm-demo", "/usr/share/applications/velm-demo.desktop",
                        "/lib/systemd/system/velm-demo.service"}) {
    EXPECT_THAT(files, Contains(kShadow + "/upper" + f)) << f;
    EXPECT_THAT(files, Contains(kShadow + "/merge" + f)) << f;
  }
  const std::vector<Json> whitelisted = calls_in(work / "exectl.jsonl");
  ASSERT_EQ(whitelisted.size(), 1u);
  EXPECT_EQ(whitelisted[0]["paths"], files);
  EXPECT_THAT(lines, Contains("INFO - velm 应用标记设置成功"));
  EXPECT_THAT(lines,
              Contains(fmt::format("INFO - 执行控制接口设置成功,设置文件数量{}", files.size())));

  // A second install provisions nothing.
  ASSERT_EQ(run_job("shadow", {demo("velm-demo2").string()}), 0) << read_file(kLog);
  EXPECT_EQ(calls_in(work / "label.jsonl").size(), 3u);
  EXPECT_EQ(calls_in(work / "label.jsonl")[2]["app_name"], "velm-demo2");
  EXPECT_EQ(lines_of(work / "ovexectl.log").size(), 1u);
  EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-demo2"), "install ok installed");
  EXPECT_TRUE(fs::is_symlink(wants("velm-demo2")));
}

// Label and execution-control failures are logged; the install goes on.
TEST_F(InstallJob, ProvisioningFailuresOfTheLabelToolsAreLogged) {
  setenv("LABELMGR_STANDIN_RESULT", "-1", 1);
  setenv("OVEXECTL_EXIT", "3", 1);
  ASSERT_EQ(run_job("shadow", {demo().string()}), 0) << read_file(kLog);
  const Strings lines = log_records();
  EXPECT_THAT(lines, Contains("ERROR - velm基础环境dpkg文件标记设置失败,参数错误"));
  EXPECT_THAT(lines, Contains("ERROR - velm基础环境dpkg文件标记设置失败"));
  EXPECT_TRUE(fs::exists(kShadow + "/upper/usr/bin/agent.py"));
}

TEST_F(InstallJob, IntoShadowThroughChroot) {
  ASSERT_EQ(run_job("shadow", {demo().string()}, true), 0) << read_file(kLog);
  EXPECT_THAT(security->calls(), ElementsAre());  // no admission in chroot mode
  const Strings lines = log_records();
  bool chroot_line = false;
  for (const auto& l : lines) {
    chroot_line |= l.starts_with("INFO - 通过chroot安装应用命令:/usr/sbin/chroot " + kShadow +
                                 "/merge env VELM_APP=True /usr/bin/python3 -I /usr/bin/agent.py "
                                 "/tmp/velm-tmp.deb");
  }
  EXPECT_TRUE(chroot_line) << read_file(kLog);
  EXPECT_THAT(lines, Not(Contains("INFO - Installation succeeded")));
  EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-demo"), "install ok installed");
  // Nothing stays mounted in the environment once the job has ended: the fix-ups of chroot
  // mode release the shares and then the overlays below the merged root.
  EXPECT_THAT(mounts_below(kShadow + "/merge"), ElementsAre());
  EXPECT_THAT(lines, Contains("INFO - 卸载挂载点" + kShadow + "/merge/usr结果: (0, '')"));
}

// "e7u1" over a small dpkg root, holding its agent as every environment but "shadow" does.
class InstallIntoDpkgRoot : public InstallJob {
 protected:
  void SetUp() override {
    InstallJob::SetUp();
    if (IsSkipped()) return;
    base = std::make_unique<DpkgRoot>(base_dir / "root");
    Json release = json_loads(read_file(kReleaseJson));
    release["e7u1"] = base->path().string();
    write_file(kReleaseJson, json_dumps(release));
    fs::create_directories(env + "/upper/usr/bin");
    fs::copy_file(kScripts + "/agent.py", env + "/upper/usr/bin/agent.py");
  }
  void TearDown() override {
    InstallJob::TearDown();
    base.reset();
  }

  const std::string env = "/opt/velm-applications/e7u1";
  TempDir base_dir{"velm-install-base"};
  std::unique_ptr<DpkgRoot> base;
};

TEST_F(InstallIntoDpkgRoot, InstallsIntoItsUpperLayer) {
  ASSERT_EQ(run_job("e7u1", {demo().string()}), 0) << read_file(kLog);
  EXPECT_EQ(dpkg_status(env + "/upper", "velm-demo"), "install ok installed");
  EXPECT_THAT(log_records(), Not(Contains("INFO - velm基础环境dpkg文件标记设置成功")));
  EXPECT_FALSE(fs::exists(env + "/upper/usr/bin/dpkg.real"));
  EXPECT_EQ(read_file(env + "/merge/etc/nsswitch.conf"), read_file("/etc/nsswitch.conf"));
  EXPECT_FALSE(fs::exists(work / "ovexectl.log"));
}

TEST_F(InstallIntoDpkgRoot, SomePackagesSwitchTheBatchToShadow) {
  DebSpec vbox{"virtualbox"};
  DebSpec next{"velm-after-vbox"};
  next.fields = {{"Depends", "virtualbox"}};
  const fs::path v = build_deb(vbox, work.path());
  const fs::path n = build_deb(next, work.path());
  ASSERT_EQ(run_job("e7u1", {n.string(), v.string()}), 0) << read_file(kLog);
  for (const char* p : {"virtualbox", "velm-after-vbox"}) {
    EXPECT_EQ(dpkg_status(kShadow + "/upper", p), "install ok installed") << p;
    EXPECT_EQ(dpkg_status(env + "/upper", p), "") << p;
  }

  // The subsystem "dkms" sends its package to "shadow" too.
  ASSERT_EQ(run_job("e7u1", {demo("velm-dkms-tool").string()}, false, "dkms"), 0)
      << read_file(kLog);
  EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-dkms-tool"), "install ok installed");
  EXPECT_EQ(dpkg_status(env + "/upper", "velm-dkms-tool"), "");

  // So does the assistant package, by its name alone.
  ASSERT_EQ(run_job("e7u1", {build_deb(DebSpec{Install::ASSISTANT_PACKAGE}, work.path())}), 0)
      << read_file(kLog);
  EXPECT_EQ(dpkg_status(kShadow + "/upper", Install::ASSISTANT_PACKAGE), "install ok installed");
  EXPECT_EQ(dpkg_status(env + "/upper", Install::ASSISTANT_PACKAGE), "");
}

std::string host_status(const std::string& name) {
  const auto [status, out] = run({"dpkg-query", "-W", "-f=${db:Status-Abbrev}", name});
  return status == 0 ? out : "";
}

// apt-get replaced by a recorder while the object lives: a removal's autoremove would work on
// the machine's whole package set.
class AptRecorder {
 public:
  AptRecorder() : old_path_(std::getenv("PATH")) {
    write_file(dir_ / "apt-get", "#!/bin/sh\necho \"apt-get $*\" >>" + calls().string() + "\n");
    fs::permissions(dir_ / "apt-get", fs::perms(0755));
    setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~AptRecorder() { setenv("PATH", old_path_.c_str(), 1); }
  fs::path calls() const { return dir_ / "calls"; }

 private:
  TempDir dir_{"velm-apt"};
  std::string old_path_;
};

TEST_F(InstallIntoDpkgRoot, TheInstalledStateDecidesAReinstall) {
  AptRecorder apt;
  auto host_install = [this](const DebSpec& spec) {
    const auto [status, out] = run({"dpkg", "-i", build_deb(spec, work / "host").string()});
    ASSERT_EQ(status, 0) << out;
  };
  auto record = [](const std::string& name, const std::string& environment) {
    Json records = fs::exists(kInstallJson) ? json_loads(read_file(kInstallJson)) : Json::object();
    records[name] = Json{{"base_env", environment}, {"version", "1.0"}};
    write_file(kInstallJson, json_dumps(records));
  };
  struct Row {
    const char* name;
    std::string package;
    std::function<void()> before;
    int code;
    Strings in_order;  // records that the job logs, in this order
    Strings absent;    // records it does not log
    std::string postinst_tail = "";
  };
  const std::string dpkg_exists = "ERROR - " + std::string(VelmErrors::PACKAGE_DPKG_EXISTS.message);
  const std::vector<Row> rows = {
      {"recorded in the same environment",
       "velm-same",
       [&] { ASSERT_EQ(run_job("e7u1", {demo("velm-same").string()}), 0) << read_file(kLog); },
       0,
       {"INFO - 包velm-same已安装", "INFO - ============ Reinstall ============"},
       {"INFO - 卸载velm-same成功"}},
      {"recorded in another environment",
       "velm-moved",
       [&] {
         ASSERT_EQ(run_job("shadow", {demo("velm-moved").string()}), 0) << read_file(kLog);
         // Its host-side package, as the resource export leaves it.
         host_install({.package = "velm-moved", .fields = {{"X-Velm-Host-Package", "yes"}}});
       },
       0,
       {"INFO - 包velm-moved已安装", "INFO - 卸载velm-moved成功",
        "INFO - ============ Reinstall ============", "INFO - Installation succeeded"},
       {}},
      // A reinstall keeps what was there: the failed run is not purged, the record stays.
      {"recorded in the same environment, then a failing run",
       "velm-same-broken",
       [&] {
         ASSERT_EQ(run_job("e7u1", {demo("velm-same-broken").string()}), 0) << read_file(kLog);
       },
       VelmErrors::PACKAGE_INSTALL_FAIL.code,
       {"INFO - 包velm-same-broken已安装",
        "INFO - ============ Reinstall ============", "ERROR - 安装失败"},
       {"INFO - 卸载velm-same-broken成功"},
       "exit 3\n"},
      // Its record went with the old installation: a failed run here is purged as a first
      // install's would be.
      {"recorded in another environment, then a failing run",
       "velm-moved-broken",
       [&] {
         ASSERT_EQ(run_job("shadow", {demo("velm-moved-broken").string()}), 0) << read_file(kLog);
       },
       VelmErrors::PACKAGE_INSTALL_FAIL.code,
       {"INFO - 包velm-moved-broken已安装", "INFO - 卸载velm-moved-broken成功", "ERROR - 安装失败"},
       {},
       "exit 3\n"},
      {"installed on the host without a record",
       "velm-hostonly",
       [&] { host_install({.package = "velm-hostonly"}); },
       VelmErrors::PACKAGE_DPKG_EXISTS.code,
       {dpkg_exists},
       {"INFO - ============ 创建容器 ============"}},
      {"configuration files left on the host",
       "velm-conffiles",
       [&] {
         host_install({.package = "velm-conffiles",
                       .files = {{"/etc/velm-conffiles.conf", "x\n"}},
                       .scripts = {{"conffiles", "/etc/velm-conffiles.conf\n"}}});
         ASSERT_EQ(run({"dpkg", "-r", "velm-conffiles"}).first, 0);
         ASSERT_EQ(host_status("velm-conffiles"), "rc ");
       },
       0,
       {"INFO - Installation succeeded"},
       {dpkg_exists, "INFO - ============ Reinstall ============"}},
      // The state an install killed between its host-side package and its record leaves.
      {"exported to the host, then stopped before its record",
       "velm-unrecorded",
       [&] {
         ASSERT_EQ(run_job("e7u1", {demo("velm-unrecorded").string()}), 0) << read_file(kLog);
         Json records = json_loads(read_file(kInstallJson));
         records.erase("velm-unrecorded");
         write_file(kInstallJson, json_dumps(records));
         ASSERT_EQ(host_status("velm-unrecorded"), "ii ");
       },
       0,
       {"INFO - 宿主机上的velm-unrecorded是velm生成的宿主包, 没有安装记录, 重新安装",
        "INFO - Installation succeeded"},
       {dpkg_exists, "INFO - ============ Reinstall ============"}},
      {"recorded and installed on the host",
       "velm-both",
       [&] {
         host_install({.package = "velm-both"});
         record("velm-both", "e7u1");
       },
       0,
       {"INFO - 包velm-both已安装", "INFO - ============ Reinstall ============"},
       {dpkg_exists}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    write_file(kLog, "");  // the job's log stays open in this process
    EXPECT_EQ(run_job("e7u1", {demo(row.package, row.postinst_tail).string()}), row.code)
        << read_file(kLog);
    const Strings lines = log_records();
    std::size_t last = 0;
    for (const auto& l : row.in_order) {
      const std::size_t at = index_of(lines, l);
      EXPECT_LT(at, lines.size()) << l << "\n" << read_file(kLog);
      EXPECT_GE(at, last) << l;
      last = at;
    }
    for (const auto& l : row.absent) EXPECT_THAT(lines, Not(Contains(l)));
    if (row.code == 0) {
      EXPECT_EQ(dpkg_status(env + "/upper", row.package), "install ok installed");
      EXPECT_EQ(json_loads(read_file(kInstallJson))[row.package]["base_env"], "e7u1");
    }
  }
  // The installation that moved left its old environment; the host holds the new one's
  // host-side package.
  EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-moved").rfind("install ", 0), std::string::npos);
  EXPECT_EQ(host_status("velm-moved"), "ii ");
  // The one whose run failed is left in neither environment, and has no record.
  EXPECT_EQ(dpkg_status(env + "/upper", "velm-moved-broken").rfind("install ", 0),
            std::string::npos);
  EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-moved-broken").rfind("install ", 0),
            std::string::npos);
  EXPECT_FALSE(json_loads(read_file(kInstallJson)).contains("velm-moved-broken"));
  EXPECT_EQ(dpkg_status(env + "/upper", "velm-same-broken").rfind("install ", 0), 0u);
  EXPECT_EQ(json_loads(read_file(kInstallJson))["velm-same-broken"]["base_env"], "e7u1");
  EXPECT_FALSE(fs::exists(apt.calls())) << "a removal of a moved installation runs no apt";
}

// A reinstall early in a batch does not spare a later package's failed first install its purge.
TEST_F(InstallJob, AFailedFirstInstallAfterAReinstallIsPurged) {
  const fs::path first = demo();
  ASSERT_EQ(run_job("shadow", {first.string()}), 0) << read_file(kLog);
  DebSpec late{"velm-late"};
  late.fields = {{"Depends", "velm-demo"}};
  late.scripts = {{"postinst", "#!/bin/sh\nexit 3\n"}};
  const fs::path second = build_deb(late, work.path());
  write_file(kLog, "");  // the job's log stays open in this process
  EXPECT_EQ(run_job("shadow", {second.string(), first.string()}),
            VelmErrors::PACKAGE_INSTALL_FAIL.code);
  const Strings lines = log_records();
  EXPECT_LT(index_of(lines, "INFO - ============ Reinstall ============"),
            index_of(lines, "ERROR - 安装失败"));
  EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-demo"), "install ok installed");
  EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-late").rfind("install ", 0), std::string::npos)
      << dpkg_status(kShadow + "/upper", "velm-late");
}

struct FailureCase {
  const char* name;
  std::string package;
  std::function<fs::path()> deb;
  std::function<void()> before;
  int code;
  bool error_file;
  bool left_in_environment;  // dpkg of the environment still knows it as to be installed
  Strings errors;            // the job's ERROR records, in order
  std::string cause = {};    // what the log holds besides
  bool terminal = true;      // the job's stdin
};

TEST_F(InstallJob, FailuresOfTheRun) {
  // A successful install says nothing of the host lists it deletes (they are empty here) or of
  // the resource directories a package lacks; the fix-ups find no active user on the test's bus.
  const Strings exported{"ERROR - 未获取到当前用户, 桌面文件覆盖问题不处理"};
  // dpkg's reason comes first, then the job's own message.
  const auto refused = [](const std::string& package, const std::string& reason) {
    return Strings{"ERROR - dpkg: error processing package " + package + " (--install): " + reason,
                   "ERROR - 安装失败"};
  };
  const std::string postinst_3 = "post-installation script subprocess returned error exit status 3";
  const FailureCase cases[] = {
      {"unmet dependency", "velm-needy",
       [this] {
         DebSpec spec{"velm-needy"};
         spec.fields = {{"Depends", "velm-absent-package"}};
         return build_deb(spec, work.path());
       },
       [] {}, VelmErrors::DEPENDS_ERROR.code, true, false,
       refused("velm-needy", "dependency problems - leaving unconfigured")},
      {"failing postinst", "velm-broken", [this] { return demo("velm-broken", "exit 3\n"); }, [] {},
       VelmErrors::PACKAGE_INSTALL_FAIL.code, false, false,
       refused("velm-broken", "installed velm-broken package " + postinst_3)},
      {"failing postinst, and the purge fails too",
       "velm-stuck",
       [this] {
         DebSpec spec{"velm-stuck"};
         spec.scripts = {{"postinst", "#!/bin/sh\nexit 3\n"}, {"postrm", "#!/bin/sh\nexit 4\n"}};
         return build_deb(spec, work.path());
       },
       [] {},
       VelmErrors::PACKAGE_INSTALL_FAIL.code,
       false,
       false,
       {"ERROR - dpkg: error processing package velm-stuck (--install): installed velm-stuck "
        "package " +
            postinst_3,
        "ERROR - 安装失败", "ERROR - 清除安装失败的应用包失败: velm-stuck, 退出状态 1"},
       "post-removal script subprocess returned error exit status 4"},
      {"failing postinst, the job without a terminal (cron, ssh without -t)",
       "velm-broken-cron",
       [this] { return demo("velm-broken-cron", "exit 3\n"); },
       [] {},
       VelmErrors::PACKAGE_INSTALL_FAIL.code,
       false,
       false,
       refused("velm-broken-cron", "installed velm-broken-cron package " + postinst_3),
       {},
       false},
      // As when the front end is killed: the agent's terminal hangs up in the middle of dpkg.
      {"the agent hung up during the postinst",
       "velm-hungup",
       [this] {
         DebSpec spec{"velm-hungup"};
         spec.scripts = {
             {"postinst", "#!/bin/sh\nkill -HUP \"$(cut -d' ' -f4 /proc/$PPID/stat)\"\nsleep 1\n"}};
         return build_deb(spec, work.path());
       },
       [] {},
       VelmErrors::PACKAGE_INSTALL_FAIL.code,
       false,
       false,
       {"ERROR - 安装失败"}},
      // The run's configuration lies outside the environment: what a script does to the
      // container's /config.json is nothing to the install.
      {"the container's /config.json removed by a script", "velm-fine",
       [this] { return demo("velm-fine", "rm -f /config.json\n"); }, [] {}, 0, false, true,
       exported},
      // The environment's /tmp is the host's: the unpack tree swapped for a link to /etc, and a
      // link at the name of the desktop copies.
      {"a postinst that plants links in /tmp",
       "velm-linker",
       [this] {
         return demo("velm-linker",
                     "rm -rf /tmp/velm-linker\nln -s /etc /tmp/velm-linker\n"
                     "ln -s /etc /tmp/lumeo_desktops\n");
       },
       [] {},
       VelmErrors::PACKAGE_INSTALL_FAIL.code,
       false,
       false,
       {"ERROR - /tmp/velm-linker 在安装过程中被替换, 不再使用"}},
      {"an earlier error file is cleared", "velm-fine", [this] { return demo("velm-fine"); },
       [] { write_file(kErrorFile, "[\"old\"]"); }, 0, false, true, exported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kErrorFile);
    write_file(kLog, "");  // the job's log stays open in this process
    const fs::path deb = c.deb();
    c.before();
    EXPECT_EQ(run_job("shadow", {deb.string()}, false, std::nullopt, c.terminal), c.code)
        << read_file(kLog);
    EXPECT_EQ(fs::exists(kErrorFile), c.error_file);
    Strings errors;
    for (const auto& l : log_records()) {
      if (l.starts_with("ERROR - ")) errors.push_back(l);
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_THAT(read_file(kLog), HasSubstr(c.cause));
    // A first install whose run failed is purged from the environment again.
    EXPECT_EQ(dpkg_status(kShadow + "/upper", c.package).starts_with("install "),
              c.left_in_environment)
        << dpkg_status(kShadow + "/upper", c.package);
    EXPECT_FALSE(fs::exists(Install::WORKING_COPY));
    EXPECT_FALSE(fs::exists(Install::LOCK_FILE));
    EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/" + c.package)));
    EXPECT_FALSE(fs::is_symlink("/tmp/lumeo_desktops"));
    if (c.code != 0 && fs::exists(kInstallJson)) {
      EXPECT_FALSE(json_loads(read_file(kInstallJson)).contains(c.package)) << "a record";
    }
    for (const auto& entry : fs::directory_iterator("/tmp")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("velm-agent-")) << entry.path();
    }
  }
}

// A package that ships a file another package of the environment owns: what the user reads
// first is dpkg's own reason, then the job's message; the owner's file stays.
TEST_F(InstallJob, ADpkgRefusalIsReportedWithDpkgsReason) {
  const std::string shared = "/usr/share/velm-shared/data";
  const fs::path owner =
      build_deb({.package = "velm-owner", .files = {{shared, "owner\n"}}}, work.path());
  ASSERT_EQ(run_job("shadow", {owner.string()}), 0) << read_file(kLog);
  const fs::path intruder =
      build_deb({.package = "velm-intruder", .files = {{shared, "intruder\n"}}}, work.path());
  write_file(kLog, "");  // the job's log stays open in this process
  EXPECT_EQ(run_job("shadow", {intruder.string()}), VelmErrors::PACKAGE_INSTALL_FAIL.code);
  Strings errors;
  for (const auto& l : log_records()) {
    if (l.starts_with("ERROR - ")) errors.push_back(l);
  }
  ASSERT_EQ(errors.size(), 2u) << read_file(kLog);
  EXPECT_THAT(errors[0], ::testing::StartsWith("ERROR - dpkg: error processing archive "));
  EXPECT_THAT(errors[0], HasSubstr(" (--install): trying to overwrite '" + shared +
                                   "', which is also in package velm-owner 1.0"));
  EXPECT_EQ(errors[1], "ERROR - 安装失败");
  EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-owner"), "install ok installed");
  EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-intruder").rfind("install ", 0),
            std::string::npos);
}

TEST_F(InstallJob, TheBackEndRule) {
  for (const std::optional<std::string>& type : {std::optional<std::string>{}, {"bwrap"}}) {
    SCOPED_TRACE(type.value_or("no velm.json"));
    set_container_type(type);
    write_file(kLog, "");  // the job's log stays open in this process
    ASSERT_EQ(run_job("shadow", {demo().string()}), 0) << read_file(kLog);
    int warnings = 0;
    for (const auto& l : log_records()) warnings += l.starts_with("WARNING - ");
    EXPECT_EQ(warnings, 1) << read_file(kLog);
    EXPECT_TRUE(fs::is_empty(Crun::CONFIG_DIR));  // the run's configuration went with it
  }
}

TEST_F(InstallJob, PreChecks) {
  const fs::path good = demo();
  fs::create_directories(work / "a-directory.deb");
  write_file(work / "broken.deb", "not an archive");
  std::string noise(8192, '\0');
  unsigned seed = 47;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  write_file(work / "noise.deb", noise);
  const std::string whole = read_file(good);
  write_file(work / "truncated.deb", whole.substr(0, whole.size() - 64));
  const fs::path foreign =
      build_deb({.package = "velm-foreign", .architecture = "arm64"}, work.path());
  // dpkg-deb does not build a file name with a line feed; tar and ar do. Its action file would
  // be the first thing the export places on the host.
  const fs::path odd = build_deb_by_hand(
      {.package = "velm-odd",
       .files = {{"/usr/share/polkit-1/actions/org.velm.odd.policy", "<policyconfig/>\n"},
                 {"/usr/share/velm-odd/two\nlines", "x"}}},
      work.path());
  const fs::path conflicting =
      build_deb({.package = "velm-rival", .fields = {{"Conflicts", "velm-demo"}}}, work.path());
  const std::string records_bytes = "{\n    \"velm-other\": {\"version\": \"1.0\",";
  const std::string unpack_fail = "ERROR - " + std::string(VelmErrors::PACKAGE_UNPACK_FAIL.message);
  struct Case {
    const char* name;
    std::string env;
    Strings debs;
    int code;
    std::string logged;        // the start of the job's one ERROR record
    std::string records = "";  // install.json before the job (and after it: untouched); "": none
  } cases[] = {
      {"missing file",
       "shadow",
       {(work / "missing.deb").string()},
       VelmErrors::PACKAGE_NOT_EXIST.code,
       "ERROR - 软件包文件不存在: " + (work / "missing.deb").string()},
      {"a directory",
       "shadow",
       {(work / "a-directory.deb").string()},
       VelmErrors::PACKAGE_UNPACK_FAIL.code,
       unpack_fail + ": " + (work / "a-directory.deb").string() + " ("},
      {"random bytes",
       "shadow",
       {(work / "noise.deb").string()},
       VelmErrors::PACKAGE_UNPACK_FAIL.code,
       unpack_fail + ": " + (work / "noise.deb").string() + " ("},
      {"a truncated .deb",
       "shadow",
       {(work / "truncated.deb").string()},
       VelmErrors::PACKAGE_UNPACK_FAIL.code,
       unpack_fail + ": " + (work / "truncated.deb").string() + " ("},
      {"another architecture",
       "shadow",
       {foreign.string()},
       VelmErrors::ARCH_ERROR.code,
       "ERROR - 软件包架构与系统不匹配: " + foreign.string() +
           " (软件包架构 'arm64', 系统架构 'amd64')"},
      {"unregistered environment",
       "e9",
       {good.string()},
       VelmErrors::RELEASE_NOT_EXIST.code,
       "ERROR - 运行环境不存在: e9"},
      // The good member is not installed either: the batch is refused as a whole.
      {"an unreadable member",
       "shadow",
       {good.string(), (work / "broken.deb").string()},
       VelmErrors::PACKAGE_UNPACK_FAIL.code,
       unpack_fail + ": " + (work / "broken.deb").string() + " ("},
      // The packages are read side by side: the one named is the first in the batch, not the
      // first to fail (random bytes fail at once, a truncated file only at its end).
      {"two unreadable members",
       "shadow",
       {(work / "truncated.deb").string(), (work / "noise.deb").string()},
       VelmErrors::PACKAGE_UNPACK_FAIL.code,
       unpack_fail + ": " + (work / "truncated.deb").string() + " ("},
      {"a batch that cannot be ordered",
       "shadow",
       {good.string(), conflicting.string()},
       VelmErrors::PACKAGE_DEPENDS_ERROR.code,
       "ERROR - 注意: 存在内部包冲突或依赖版本不满足，需要先处理"},
      {"a file name with a line feed",
       "shadow",
       {good.string(), odd.string()},
       VelmErrors::PACKAGE_INSTALL_FAIL.code,
       "ERROR - 软件包安装失败: " + odd.string() +
           " (文件名含有换行符: './usr/share/velm-odd/two\\nlines')"},
      {"install.json that does not parse",
       "shadow",
       {good.string()},
       VelmErrors::CONFIG_FILE_ERROR.code,
       "ERROR - 配置文件无法读取或内容无效: " + std::string(kInstallJson) + ": not valid JSON (",
       records_bytes},
      {"install.json that holds no object",
       "shadow",
       {good.string()},
       VelmErrors::CONFIG_FILE_ERROR.code,
       "ERROR - 配置文件无法读取或内容无效: " + std::string(kInstallJson) +
           ": the document is not a JSON object",
       "[\"velm-demo\"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kInstallJson);
    if (!c.records.empty()) write_file(kInstallJson, c.records);
    write_file(kLog, "");  // the job's log stays open in this process
    EXPECT_EQ(run_job(c.env, c.debs), c.code);
    Strings errors;
    for (const auto& l : log_records()) {
      if (l.starts_with("ERROR")) errors.push_back(l);
    }
    ASSERT_EQ(errors.size(), 1u) << read_file(kLog);
    EXPECT_THAT(errors[0], ::testing::StartsWith(c.logged));
    // Nothing changed: no container, nothing in the environment or on the host, the records
    // as they were.
    EXPECT_THAT(log_records(), Not(Contains("INFO - ============ 创建容器 ============")));
    EXPECT_FALSE(fs::exists(Install::LOCK_FILE));
    EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-demo"), "");
    EXPECT_FALSE(fs::exists("/usr/share/polkit-1/actions/org.velm.odd.policy"));
    EXPECT_FALSE(fs::exists("/usr/share/applications/velm-demo.desktop"));
    if (c.records.empty()) {
      EXPECT_FALSE(fs::exists(kInstallJson));
    } else {
      EXPECT_EQ(read_file(kInstallJson), c.records);
      EXPECT_FALSE(fs::exists(std::string(kInstallJson) + ".corrupt"));
    }
  }
  fs::remove(kInstallJson);

  // An environment of the upgrade: refused with the banner alone.
  Json release = json_loads(read_file(kReleaseJson));
  release["upgrade-e7"] = kShadowBase;
  write_file(kReleaseJson, json_dumps(release));
  write_file(kLog, "");  // the job's log stays open in this process
  EXPECT_EQ(run_job("upgrade-e7", {good.string()}), VelmErrors::RELEASE_NOT_EXIST.code);
  Strings errors;
  for (const auto& l : log_records()) {
    if (l.starts_with("ERROR")) errors.push_back(l);
  }
  EXPECT_TRUE(errors.empty()) << read_file(kLog);

  // /etc/engine as a file stays a file.
  fs::remove_all("/etc/engine");
  write_file("/etc/engine", "x");
  EXPECT_EQ(run_job("e9", {good.string()}), VelmErrors::RELEASE_NOT_EXIST.code);
  EXPECT_EQ(run_job("upgrade-e7", {good.string()}), VelmErrors::RELEASE_NOT_EXIST.code);
  EXPECT_TRUE(fs::is_regular_file("/etc/engine"));
  fs::remove("/etc/engine");
}

TEST_F(InstallJob, TwoPackagesGoInTheirOrder) {
  DebSpec lib{"velm-libdemo"};
  DebSpec app{"velm-appdemo"};
  app.fields = {{"Depends", "velm-libdemo"}};
  const fs::path a = build_deb(app, work.path());
  const fs::path l = build_deb(lib, work.path());
  ASSERT_EQ(run_job("shadow", {a.string(), l.string()}), 0) << read_file(kLog);
  EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-appdemo"), "install ok installed");
  EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-libdemo"), "install ok installed");
}

// The desktop and mime databases are rebuilt once per batch, after the last export: one rebuild
// reads the whole directory, so it leaves what one per package would. A failing package still
// has the earlier packages' exports refreshed.
TEST_F(InstallJob, TheBatchRefreshesEachDatabaseOnceAtItsEnd) {
  const std::string calls = (work / "refresh.calls").string();
  // Each call records the host's exported entries of the batch that it finds; the host's dpkg
  // triggers reach the tools too and are left out.
  for (const char* tool : {"update-desktop-database", "update-mime-database"}) {
    write_file(std::string("/usr/local/sbin/") + tool,
               std::string("#!/bin/sh\n[ -n \"$DPKG_MAINTSCRIPT_PACKAGE\" ] || echo \"") + tool +
                   " $* $(ls /usr/share/applications /usr/share/mime/packages | grep '^velm-r' "
                   "| tr '\\n' ' ')\" >> " +
                   calls + "\n");
    fs::permissions(std::string("/usr/local/sbin/") + tool, fs::perms(0755));
  }
  const auto exporting = [this](const std::string& name, const std::string& postinst = "") {
    DebSpec spec{name};
    spec.files = {{"/usr/share/applications/" + name + ".desktop",
                   "[Desktop Entry]\nType=Application\nName=R\nExec=/usr/bin/" + name + "\n"},
                  {"/usr/share/mime/packages/" + name + ".xml",
                   "<?xml version=\"1.0\"?>\n<mime-info "
                   "xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\"/>\n"}};
    if (!postinst.empty()) spec.scripts = {{"postinst", postinst}};
    return build_deb(spec, work.path()).string();
  };
  DebSpec late{"velm-rlate"};  // after velm-rc, and its postinst fails
  late.fields = {{"Depends", "velm-rc"}};
  late.scripts = {{"postinst", "#!/bin/sh\nexit 3\n"}};
  DebSpec plain{"velm-rplain"};
  struct Case {
    const char* name;
    Strings debs;
    int code;
    std::string expected;
  };
  const Case cases[] = {
      {"two packages exporting both kinds",
       {exporting("velm-ra"), exporting("velm-rb")},
       0,
       "update-desktop-database /usr/share/applications velm-ra.desktop velm-rb.desktop "
       "velm-ra.xml velm-rb.xml \n"
       "update-mime-database /usr/share/mime velm-ra.desktop velm-rb.desktop velm-ra.xml "
       "velm-rb.xml \n"},
      {"a package failing after one that exported",
       {build_deb(late, work.path()).string(), exporting("velm-rc")},
       VelmErrors::PACKAGE_INSTALL_FAIL.code,
       "update-desktop-database /usr/share/applications velm-rc.desktop velm-rc.xml \n"
       "update-mime-database /usr/share/mime velm-rc.desktop velm-rc.xml \n"},
      {"nothing exported", {build_deb(plain, work.path()).string()}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls);
    write_file(kLog, "");
    EXPECT_EQ(run_job("shadow", c.debs), c.code) << read_file(kLog);
    EXPECT_EQ(fs::exists(calls) ? read_file(calls) : "", c.expected);
    sh("dpkg-query -W -f='${Package} ${X-Velm-Host-Package}\\n' | "
       "awk '$2 == \"yes\" { print $1 }' | xargs -r dpkg -P >/dev/null 2>&1");
  }
  for (const char* tool : {"update-desktop-database", "update-mime-database"}) {
    fs::remove(std::string("/usr/local/sbin/") + tool);
  }
}

TEST_F(InstallJob, PlantedLinksLeaveTheirTargetsAlone) {
  const fs::path target = work / "target";
  write_file(target, "precious");
  fs::create_symlink(target, Install::WORKING_COPY);
  fs::create_symlink(target, "/tmp/velm-demo");
  fs::create_symlink(target, kBrowserList);
  ASSERT_EQ(run_job("shadow", {demo().string()}), 0) << read_file(kLog);
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_FALSE(fs::exists(Install::WORKING_COPY));
  EXPECT_FALSE(fs::is_symlink(kBrowserList));
}

// A maintainer script links files the export takes to host secrets, absolutely, relatively and
// through a linked directory: nothing of them reaches the host or the host-side package.
TEST_F(InstallJob, ScriptLinksToHostSecretsExportNothingOfThem) {
  const std::string shadow = read_file("/etc/shadow");
  const std::string actions = "/usr/share/polkit-1/actions";
  const Strings made = {actions + "/made.policy",
                        actions + "/rel.policy",
                        "/usr/share/applications/made.desktop",
                        "/etc/udev/rules.d/made.rules",
                        "/etc/systemd/system/made.service",
                        "/usr/share/pixmaps/made.png"};
  const std::string script = R"(touch /etc/shadow
mkdir -p /usr/share/polkit-1/actions /usr/share/pixmaps /etc/udev/rules.d
ln -sf /etc/shadow /usr/share/polkit-1/actions/made.policy
ln -sf ../../../../etc/shadow /usr/share/polkit-1/actions/rel.policy
ln -sf /etc/shadow /usr/share/applications/made.desktop
ln -sf /etc/shadow /etc/udev/rules.d/made.rules
ln -sf /etc /usr/share/velm-etc
ln -sf /usr/share/velm-etc/shadow /etc/systemd/system/made.service
ln -sf /etc/shadow /usr/share/pixmaps/made.png
)";
  ASSERT_EQ(run_job("shadow", {demo("velm-demo", script).string()}), 0) << read_file(kLog);
  for (const std::string& path : made) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(fs::exists(path) && fs::is_regular_file(path) && read_file(path) == shadow);
  }
  const auto [status, listing] = run({"dpkg", "-L", "velm-demo"});
  ASSERT_EQ(status, 0) << listing;
  for (const std::string& path : text::split_newlines(listing)) {
    if (fs::is_regular_file(path)) {
      EXPECT_NE(read_file(path), shadow) << path;
    }
  }
  const Json records = json_loads(read_file(kInstallJson));
  for (const auto& f : records["velm-demo"]["file"]) {
    const std::string path = f.get<std::string>();
    if (fs::is_regular_file(path)) {
      EXPECT_NE(read_file(path), shadow) << path;
    }
  }
}

// Another user's tree at the unpack tree's name is theirs: the install stops before it and loses
// none of it.
TEST_F(InstallJob, AnotherUsersTreeAtTheUnpackNameStopsTheInstall) {
  write_file("/tmp/velm-demo/their-data", "theirs");
  ASSERT_EQ(::chown("/tmp/velm-demo/their-data", 65534, 65534), 0);
  ASSERT_EQ(::chown("/tmp/velm-demo", 65534, 65534), 0);
  EXPECT_EQ(run_job("shadow", {demo().string()}), VelmErrors::PACKAGE_UNPACK_FAIL.code)
      << read_file(kLog);
  EXPECT_EQ(read_file("/tmp/velm-demo/their-data"), "theirs");
  struct stat st {};
  ASSERT_EQ(::lstat("/tmp/velm-demo", &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_FALSE(fs::exists("/tmp/velm-demo/usr"));
  EXPECT_EQ(dpkg_status(kShadow + "/upper", "velm-demo"), "");
  fs::remove_all("/tmp/velm-demo");
}

// A link a maintainer script puts at the container's /config.json reaches no host file: the
// run's configuration is root's own, outside the environment.
TEST_F(InstallJob, AConfigurationLinkFromTheInstallIsNotFollowed) {
  const fs::path secret = work / "secret";
  write_file(secret, "secret");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path deb = demo("velm-demo", "ln -sf " + secret.string() + " /config.json\n");
  EXPECT_EQ(run_job("shadow", {deb.string()}), 0) << read_file(kLog);
  EXPECT_EQ(file_mode(secret), "600");
  EXPECT_EQ(read_file(secret), "secret");
  EXPECT_TRUE(fs::is_empty(Crun::CONFIG_DIR));  // the run's configuration went with it
}

}  // namespace
}  // namespace velm::test
