// The post-install fix-ups in the sandbox, on a real "shadow" environment (crun, dkms, mounts)
// and plain environment trees: the DKMS configuration copies, the SANE entry, the driver export
// with its launchers, the DKMS module tracking, the chroot clean-up, the named applications and
// the user's desktop copies. Host commands that would reach the machine are recorders.
#include "install/install/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>

#include "common/container/container.h"
#include "common/container/crun.h"
#include "common/json/json.h"
#include "common/text/lines.h"
#include "support/login1_standin.h"
#include "support/private_bus.h"
#include "support/shadow_fixture.h"

namespace velm::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

const std::string kRoot = "/opt/velm-applications/shadow";
const std::string kDkmsConfig = "/etc/dkms/dkms-velm.json";
const std::string kVodo = "/etc/sane.d/vodo";

// lstat reports a link's own mode, not its target's. The mask keeps the set-id and sticky bits,
// and the octal text has no leading zero: 0755 gives "755". A path that is not there gives
// "missing", which equals no mode.
std::string mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o}", st.st_mode & 07777);
}

const std::string kRecords = "/opt/velm-applications/config/install.json";

Json records_now() {
  return fs::exists(kRecords) ? json_loads(read_file(kRecords)) : Json::object();
}

// Runs the post-install steps on the "shadow" environment. Recorder scripts come first in PATH, so
// a case can compare the host commands that were run, and the fixed host paths are cleared before
// each case because they outlive the fixture.
class PostInstall : public ShadowFixture {
 protected:
  // The base may skip the case, and its skip does not end this function. Without the IsSkipped
  // test the lines below would change PATH and delete host files outside the sandbox.
  void SetUp() override {
    ShadowFixture::SetUp();
    if (IsSkipped()) return;
    // update-initramfs would hook the machine's kernels; systemctl and velm reach the host.
    for (const char* tool : {"update-initramfs", "systemctl", "velm"}) {
      // Each recorder adds one line made of its name and arguments to a shared file: "systemctl
      // restart cups.service" is recorded in just those words. Sharing the file keeps the order of
      // calls across the tools.
      write_file(shims / tool,
                 std::string("#!/bin/sh\necho \"") + tool + " $*\" >> " + calls().string() + "\n");
      fs::permissions(shims / tool, fs::perms(0755));
    }
    old_path = std::getenv("PATH");
    setenv("PATH", (shims.path().string() + ":" + old_path).c_str(), 1);
    fs::remove(kInstallJson);
    fs::remove_all(kVodo);
    fs::remove_all("/sysroot");
  }
  // Also runs after a skipped SetUp, when old_path is still empty: restoring it then would blank
  // PATH. The base is torn down last, in reverse of SetUp.
  void TearDown() override {
    if (in_sandbox()) {
      setenv("PATH", old_path.c_str(), 1);
      fs::remove_all("/sysroot");
      fs::remove_all(kVodo);
      fs::remove(kDkmsConfig);
    }
    ShadowFixture::TearDown();
  }

  fs::path calls() const { return shims / "calls"; }
  // The recorders create the file on their first call, so no file means that no command ran.
  Strings calls_made() const {
    return fs::exists(calls()) ? text::split_newlines(read_file(calls())) : Strings{};
  }

  // The package built and extracted as the job does, in /tmp/<name>.
  std::unique_ptr<Package> package(const DebSpec& spec) {
    return std::make_unique<Package>(build_deb(spec, work / "debs").string(), log);
  }

  // Makes the state for one run. It copies desktops, so a case must fill that member before it
  // calls this. The size "12" is what the rewritten records show later as package_size.
  InstallState state_for(Package& d, const std::string& env = "shadow") {
    InstallState s;
    s.log = &log;
    s.base_env = env;
    s.container = &backend();
    s.package_size = "12";
    s.desktop_list = desktops;
    (void)d;
    return s;
  }

  // Runs the fix-ups as the job does (a terminal for crun), standard output captured.
  std::string postinstall(InstallState& s, Package& d) {
    TerminalStdin tty;
    ::testing::internal::CaptureStdout();
    // Uses the tree the package was extracted to. The run removes /tmp/<name> at its end, so a
    // case that needs the tree again has to build the package again.
    Install::postinstall(s, "/tmp/" + d.package_name(), d, merge());
    return ::testing::internal::GetCapturedStdout();
  }

  // The INFO messages after `banner` up to the next banner ("===..."), not the back-end's own
  // lines.
  Strings section(const std::string& banner) const {
    // The banner switches collecting on, and the next message starting with "====" ends it. If the
    // banner never appears the result is empty, so a comparison with expected lines fails. Each
    // entry has the form "INFO message".
    Strings out;
    bool in = false;
    for (const auto& [level, m] : log.records()) {
      if (m == banner) {
        in = true;
        continue;
      }
      if (!in) continue;
      if (m.starts_with("====")) break;
      if (level == "INFO" && !m.starts_with("crun ")) out.push_back(level + " " + m);
    }
    return out;
  }

  // install.json as python3's json module writes the document it reads there (indent 4).
  std::string python_dump() {
    // Python reads and rewrites the very same file, so comparing the result with the file's text
    // checks spacing, escaping and key order all at once.
    return python(work,
                  "import json, sys\n"
                  "sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), indent=4))\n",
                  kRecords);
  }

  TempDir work{"velm-postinstall"};
  TempDir shims{"velm-shims"};
  std::string old_path;
  Strings desktops;
  PrivateBus bus;  // no login manager on it unless a case starts one
};

// --- the DKMS configuration copies ---

TEST_F(PostInstall, DkmsConfigurationCopies) {
  const std::string env_dir = merge() + "/etc/velmcfg";
  // Shipped by the package, and standing in the environment (with some it did not ship).
  DebSpec spec{.package = "velm-dkcfg",
               .files = {{"/etc/velmcfg/a.conf", "a\n"},
                         {"/etc/velmcfg/x.conf.bak", "bak\n"},
                         {"/etc/velmcfg/.conf", "dot\n"},
                         {"/etc/velmcfg/c.txt", "txt\n"}},
               .links = {{"/etc/velmcfg/linked.conf", "/etc/velm-secret.conf"}}};
  // Holds a key that is not carried over, "extra", and lacks "kos": a rewritten record is expected
  // to lose the first and gain the second as an empty list.
  const std::string record_keys =
      R"({"version": "1.0", "upgrade": false, "base_env": "shadow", "package_size": "3", "path": "/p", "driver": false, "dkms": true, "extra": 7, "file": ["/old"], "container_file": [], "desktop_files": []})";
  struct Row {
    const char* name;
    std::string config;
    std::string record;      // the package's record before ("" none)
    Strings copied;          // host paths that must hold a copy afterwards
    Strings not_copied;      // host paths that must not
    std::string after;       // the package's record afterwards ("" none)
    Strings logged_infos;    // "dkms:" lines
    std::size_t errors = 0;  // ERROR lines
  };
  const std::string src = "/opt/velm-applications/shadow/merge/etc/velmcfg/";
  // A copy rewrites the package's record to a fixed set of keys, with defaults for those it
  // lacked. Where nothing is copied the record stays exactly as it was, so {"file": []} comes back
  // unchanged. The directory of dst is made as soon as src exists, even if no file qualifies.
  const std::vector<Row> rows = {
      {"default type: only .conf, only what the package shipped",
       R"([{"src": "/etc/velmcfg/", "dst": "/etc/hostcfg/"}])",
       record_keys,
       {"/etc/hostcfg/a.conf"},
       {"/etc/hostcfg/x.conf.bak", "/etc/hostcfg/.conf", "/etc/hostcfg/b.conf",
        "/etc/hostcfg/c.txt"},
       R"({"version": "1.0", "upgrade": false, "base_env": "shadow", "package_size": "3", "path": "/p", "driver": false, "dkms": true, "file": ["/old", "/etc/hostcfg/a.conf"], "container_file": [], "desktop_files": [], "kos": []})",
       {"dkms:" + src + "a.conf -> /etc/hostcfg/a.conf"}},
      {"a type of its own",
       R"([{"src": "/etc/velmcfg/", "dst": "/etc/hostcfg", "type": ".txt"}])",
       R"({"file": []})",
       {"/etc/hostcfg/c.txt"},
       {"/etc/hostcfg/a.conf"},
       R"({"version": null, "upgrade": false, "base_env": "", "package_size": "", "path": "", "driver": false, "dkms": false, "file": ["/etc/hostcfg/c.txt"], "container_file": [], "desktop_files": [], "kos": []})",
       {"dkms:" + src + "c.txt -> /etc/hostcfg/c.txt"}},
      {"src without its final /: nothing, the destination still made",
       R"([{"src": "/etc/velmcfg", "dst": "/etc/hostcfg-empty//"}])",
       R"({"file": []})",
       {"/etc/hostcfg-empty"},
       {"/etc/hostcfg-empty/a.conf"},
       R"({"file": []})",
       {}},
      {"a source directory that is missing: skipped, no destination",
       R"([{"src": "/etc/velm-none/", "dst": "/etc/hostcfg-none"}])",
       R"({"file": []})",
       {},
       {"/etc/hostcfg-none"},
       R"({"file": []})",
       {}},
      {"two items copying one file: appended twice",
       R"([{"src": "/etc/velmcfg/", "dst": "/etc/hostcfg"}, {"src": "/etc/velmcfg/", "dst": "/etc/hostcfg"}])",
       R"({"file": []})",
       {"/etc/hostcfg/a.conf"},
       {},
       R"({"version": null, "upgrade": false, "base_env": "", "package_size": "", "path": "", "driver": false, "dkms": false, "file": ["/etc/hostcfg/a.conf", "/etc/hostcfg/a.conf"], "container_file": [], "desktop_files": [], "kos": []})",
       {"dkms:" + src + "a.conf -> /etc/hostcfg/a.conf",
        "dkms:" + src + "a.conf -> /etc/hostcfg/a.conf"}},
      {"no record: copied and logged, not recorded",
       R"([{"src": "/etc/velmcfg/", "dst": "/etc/hostcfg"}])",
       "",
       {"/etc/hostcfg/a.conf"},
       {},
       "",
       {"dkms:" + src + "a.conf -> /etc/hostcfg/a.conf"},
       1},
  };
  auto d = package(spec);
  fs::create_directories(env_dir);
  // The package ships a.conf as "a", while the environment's file says "a.conf in the
  // environment". The difference in text shows later which one was copied. b.conf stands in the
  // environment only and so must not be copied.
  for (const char* n : {"a.conf", "x.conf.bak", ".conf", "c.txt", "b.conf"}) {
    write_file(env_dir + "/" + n, std::string(n) + " in the environment\n");
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* d2 : {"/etc/hostcfg", "/etc/hostcfg-empty", "/etc/hostcfg-none"}) {
      fs::remove_all(d2);
    }
    write_file(kDkmsConfig, row.config);
    fs::remove(kInstallJson);
    if (!row.record.empty()) {
      write_file(kInstallJson, json_dumps(Json{{"velm-dkcfg", json_loads(row.record)}}));
    }
    log.clear();
    InstallState s = state_for(*d);
    // Called directly, without postinstall, so the log holds this step's messages alone and can be
    // compared from its first line on.
    Install::copy_config_for_dkms(s, "/tmp/velm-dkcfg", *d);
    for (const auto& p : row.copied) EXPECT_TRUE(fs::exists(p)) << p;
    for (const auto& p : row.not_copied) EXPECT_FALSE(fs::exists(p)) << p;
    // Only for rows with a single copied .conf. The text proves that the file came from the
    // environment and not from the package's own tree.
    if (row.copied.size() == 1 && row.copied[0].ends_with(".conf")) {
      EXPECT_EQ(read_file(row.copied[0]), "a.conf in the environment\n");
    }
    const Json now = records_now();
    if (row.after.empty()) {
      EXPECT_FALSE(now.contains("velm-dkcfg"));
    } else {
      EXPECT_EQ(now["velm-dkcfg"].dump(), json_loads(row.after).dump());
    }
    Strings infos;
    for (const auto& [level, m] : log.records()) {
      if (level == "INFO" && m.starts_with("dkms:")) infos.push_back(m);
    }
    EXPECT_EQ(infos, row.logged_infos);
    EXPECT_EQ(log.errors().size(), row.errors) << ::testing::PrintToString(log.errors());
    EXPECT_EQ(log.messages().front(), "处理dkms配置文件的拷贝");
  }

  // A shipped link whose absolute target names a host file: the environment's file of that
  // name is copied, never the host's.
  write_file("/etc/velm-secret.conf", "host secret\n");
  write_file(merge() + "/etc/velm-secret.conf", "the environment's\n");
  // The target is absolute, so a plain open would leave the environment and read the host's file.
  // The two files of that name differ in text, which shows whose was read, and the copy has to be
  // a regular file and not another link.
  fs::create_symlink("/etc/velm-secret.conf", env_dir + "/linked.conf");
  write_file(kDkmsConfig, R"([{"src": "/etc/velmcfg/", "dst": "/etc/hostcfg"}])");
  fs::remove_all("/etc/hostcfg");
  InstallState s = state_for(*d);
  Install::copy_config_for_dkms(s, "/tmp/velm-dkcfg", *d);
  EXPECT_EQ(read_file("/etc/hostcfg/linked.conf"), "the environment's\n");
  EXPECT_FALSE(fs::is_symlink("/etc/hostcfg/linked.conf"));

  // Without a configuration: one ERROR, nothing else.
  fs::remove(kDkmsConfig);
  log.clear();
  Install::copy_config_for_dkms(s, "/tmp/velm-dkcfg", *d);
  EXPECT_THAT(log.records(),
              ElementsAre(std::pair<std::string, std::string>{"INFO", "处理dkms配置文件的拷贝"},
                          std::pair<std::string, std::string>{"ERROR", "dkms 配置文件不存在"}));
  // An unusable one throws.
  for (const char* bad : {"{\"src\": \"/etc/\"}", "[{\"dst\": \"/x\"}]",
                          "[{\"src\": 1, \"dst\": \"/x\"}]", "not json"}) {
    write_file(kDkmsConfig, bad);
    // An object instead of a list, an item without src, a src that is a number, and text that is
    // no JSON at all: each ends in the same exception type.
    EXPECT_THROW(Install::copy_config_for_dkms(s, "/tmp/velm-dkcfg", *d), JsonTypeError) << bad;
  }
}

// --- the SANE entry ---

TEST_F(PostInstall, SaneLocalhostEntry) {
  const std::string conf = merge() + "/etc/sane.d/net.conf";
  const std::string shown = "/opt/velm-applications//shadow/merge/etc/sane.d/net.conf";
  // Kept for the link case at the end, where writing through the link on the host would change
  // this text.
  const std::string hosts = read_file("/etc/hosts");
  struct Row {
    const char* name;
    std::optional<std::string> before;  // absent: no net.conf
    std::optional<std::string> after;
    Strings logged;
  };
  const Strings present = {"INFO net.conf 存在", "INFO localhost 已存在，跳过此项"};
  const Strings written = {"INFO net.conf 存在", "INFO localhost 写入成功"};
  // Lines are compared with the blanks and a CR around them removed, so "  localhost  " counts as
  // present. "localhost # c" is more than the bare word and does not count, so the entry is added.
  // A missing net.conf is reported and not created.
  const std::vector<Row> rows = {
      {"blanks around it", "# hosts\n  localhost  \n", "# hosts\n  localhost  \n", present},
      {"with a comment", "localhost # c\n", "localhost # c\nlocalhost\n", written},
      {"no final line end", "192.168.1.2", "192.168.1.2localhost\n", written},
      {"empty", "", "localhost\n", written},
      {"CR line ends", "a\r\nlocalhost\r\n", "a\r\nlocalhost\r\n", present},
      {"missing", std::nullopt, std::nullopt, {"INFO net.conf 未找到", "INFO " + shown}},
  };
  auto d = package({.package = "velm-sane"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(conf);
    if (row.before) write_file(conf, *row.before);
    log.clear();
    InstallState s = state_for(*d);
    postinstall(s, *d);
    EXPECT_EQ(section("============ SANE-localhost检测 ============"), row.logged);
    if (row.after) {
      EXPECT_EQ(read_file(conf), *row.after);
    } else {
      EXPECT_FALSE(fs::exists(conf));
    }
  }

  // A link to /etc/hosts names the environment's hosts: the host's stays as it was.
  fs::remove(conf);
  // The link's absolute target must be resolved below merge. The environment's hosts file then
  // gains the line, and the host's keeps the text saved above.
  fs::create_symlink("/etc/hosts", conf);
  InstallState s = state_for(*d);
  postinstall(s, *d);
  EXPECT_EQ(read_file("/etc/hosts"), hosts);
  EXPECT_TRUE(read_file(merge() + "/etc/hosts").ends_with("localhost\n"));
  fs::remove(conf);
}

// --- printer and scanner drivers ---

TEST_F(PostInstall, DriverExportOnOstreeHosts) {
  const std::string launcher_e7u1 = kVodo + "/vodo-app-e7u1Driver";
  const std::string launcher_shadow = kVodo + "/vodo-app-shadowDriver";
  // The record of shadowDriver is expected to be made anew: the "/old" entry and the key "x" that
  // the row puts there are gone afterwards.
  const std::string shadow_driver =
      R"({"path": "/opt/velm-applications/shadow", "base_env": "shadow", "upgrade": false, "driver": true, "file": [], "container_file": []})";
  struct Row {
    const char* name;
    std::string env;
    bool ostree;
    std::function<void()> before;
    bool exported;
    Strings launchers;  // written by this case
    bool shadow_record;
  };
  // /sysroot decides whether anything is exported, and the environment's name decides the
  // launcher: e7 has none, e7u1 and shadow each have one. The existing launcher has mode 600,
  // which no new one gets, so a rewrite would show in the mode as well as in the text.
  const std::vector<Row> rows = {
      {"no /sysroot: none of it", "shadow", false, nullptr, false, {}, false},
      {"e7: export, no launcher", "e7", true, nullptr, true, {}, false},
      {"e7u1: its launcher", "e7u1", true, nullptr, true, {launcher_e7u1}, false},
      {"e7u1 again: the existing launcher stays",
       "e7u1",
       true,
       [&] {
         fs::create_directories(kVodo);
         write_file(launcher_e7u1, "mine\n");
         fs::permissions(launcher_e7u1, fs::perms(0600));
       },
       true,
       {},
       false},
      {"shadow: its record, then its launcher",
       "shadow",
       true,
       [&] {
         write_file(kInstallJson,
                    json_dumps(Json{{"shadowDriver", {{"file", {"/old"}}, {"x", 1}}}}));
       },
       true,
       {launcher_shadow},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all("/sysroot");
    if (row.ostree) fs::create_directories("/sysroot");
    fs::remove(kInstallJson);
    fs::remove(calls());
    for (const char* d : {"/opt/system", "/opt/share/ppd"}) fs::remove_all(d);
    fs::remove_all(kVodo);
    // Must come after install.json is removed and before records_now() below, so that a record
    // written by the row survives and is saved again with the package's own.
    if (row.before) row.before();
    const std::string root = "/opt/velm-applications/" + row.env + "/merge";
    if (row.env != "shadow") fs::create_directories(root);
    auto d = package({.package = "velm-drvpi"});
    d->container_name = "driver_package";
    // Both files are removed before cups_pre_install and written after it, in the place of files
    // that the installation adds between the two steps.
    fs::remove(root + "/usr/share/ppd/velmpi/vendor.ppd");
    fs::remove(root + "/usr/share/cups/mime/velmpi.types");
    d->cups_pre_install(root);
    write_file(root + "/usr/share/ppd/velmpi/vendor.ppd", "*PPD-Adobe: \"4.3\"\n");
    write_file(root + "/usr/share/cups/mime/velmpi.types", "application/x-velmpi\n");
    Json before = records_now();
    // The list holds "/a" twice and already names the exported vendor.ppd. On an export the three
    // entries and the two new paths make five, of which three differ; without one the list must
    // keep its three entries, duplicate included.
    before["velm-drvpi"] = {{"version", "1.0"},
                            {"file", {"/a", "/opt/share/ppd/velmpi/vendor.ppd", "/a"}},
                            {"extra", true}};
    write_file(kInstallJson, json_dumps(before));
    InstallState s = state_for(*d, row.env);
    log.clear();
    postinstall(s, *d);

    const Json now = records_now();
    if (row.exported) {
      // The union, each entry once; the other keys as they were.
      Strings files = now["velm-drvpi"]["file"].get<Strings>();
      std::sort(files.begin(), files.end());
      EXPECT_THAT(files, ElementsAre("/a", "/opt/share/ppd/velmpi/vendor.ppd",
                                     "/opt/system/resource/cups/mime/velmpi.types"));
      EXPECT_EQ(now["velm-drvpi"]["extra"], true);
      EXPECT_THAT(calls_made(), ElementsAre("systemctl restart cups.service"));
    } else {
      EXPECT_EQ(now["velm-drvpi"]["file"].size(), 3u);
      EXPECT_FALSE(fs::exists("/opt/share/ppd/velmpi/vendor.ppd"));
      EXPECT_THAT(calls_made(), ElementsAre());
    }
    for (const auto& l : row.launchers) {
      // Cuts the environment's argument out of the file name: ".../vodo-app-e7u1Driver" gives
      // "e7u1Driver", which the launcher passes to velm run.
      const std::string env = l.substr(l.rfind('-') + 1);
      EXPECT_EQ(read_file(l),
                "#!/bin/bash\n/usr/bin/velm run " + env + " /usr/bin/vodo-app \"$@\"\n");
      EXPECT_EQ(mode_of(l), "755");
    }
    if (row.before && row.env == "e7u1") {
      EXPECT_EQ(read_file(launcher_e7u1), "mine\n");
      EXPECT_EQ(mode_of(launcher_e7u1), "600");
    }
    // Not even the directory may appear when there is no launcher to put in it. The row whose
    // before() makes the directory itself is left out.
    if (row.launchers.empty() && !row.before) {
      EXPECT_FALSE(fs::exists(kVodo));
    }
    if (row.shadow_record) {
      EXPECT_EQ(now["shadowDriver"].dump(), json_loads(shadow_driver).dump());
      EXPECT_EQ(read_file(kRecords), python_dump());
    } else {
      EXPECT_FALSE(now.contains("shadowDriver"));
    }
    if (row.env != "shadow") fs::remove_all("/opt/velm-applications/" + row.env);
  }

  // A launcher's name taken by a link: the link's target stays untouched.
  fs::create_directories("/sysroot");
  fs::remove_all(kVodo);
  fs::create_directories(kVodo);
  write_file(work / "target", "precious");
  // A write that followed the link would replace "precious", and one that replaced the link would
  // leave a regular file; the two checks below rule out both.
  fs::create_symlink(work / "target", launcher_shadow);
  auto d = package({.package = "velm-drvpi"});
  d->container_name = "driver_package";
  d->cups_pre_install(merge());
  InstallState s = state_for(*d);
  postinstall(s, *d);
  EXPECT_EQ(read_file(work / "target"), "precious");
  EXPECT_TRUE(fs::is_symlink(launcher_shadow));
}

// --- DKMS modules ---

TEST_F(PostInstall, DkmsModuleTrackingThroughCrun) {
  fs::create_directories("/sysroot");
  const fs::path a = build_deb(dkms_module("velm-dkms-a", "velmmoda", "1.0"), work / "debs");
  const fs::path b = build_deb(dkms_module("velm-dkms-b", "velmmodb", "2.0"), work / "debs");
  const std::string container_before =
      R"({"path": "/opt/velm-applications/shadow", "base_env": "shadow", "upgrade": false, "driver": false, "dkms": true, "file": [], "container_file": [], "kos": []})";

  // First module: the environment had none.
  ASSERT_EQ(install_deb(a).first, 0);
  // The package's record starts with an extra key and another size. Afterwards "extra" is gone,
  // package_size is the state's "12", and the file list is kept.
  write_file(
      kInstallJson,
      json_dumps(json_loads(
          R"({"dkmsContainer": )" + container_before +
          R"(, "velm-dkms-a": {"version": "1.0", "extra": 1, "file": ["/x"], "package_size": "old"}})")));
  auto da = package(dkms_module("velm-dkms-a", "velmmoda", "1.0"));
  da->container_name = "dkmsContainer";
  InstallState s = state_for(*da);
  std::string out = postinstall(s, *da);
  // The lists are printed in Python's form, with single quotes. pre_ko_list comes from the
  // container's record and now_ko_list from dkms in the environment.
  EXPECT_EQ(out, "pre_ko_list=[]\nnow_ko_list=['velmmoda/1.0: added']\n");
  Json now = records_now();
  EXPECT_EQ(
      now["dkmsContainer"].dump(),
      json_loads(
          R"({"path": "/opt/velm-applications/shadow", "base_env": "shadow", "upgrade": false, "driver": false, "dkms": true, "file": [], "container_file": [], "kos": ["velmmoda/1.0: added"]})")
          .dump());
  EXPECT_EQ(
      now["velm-dkms-a"].dump(),
      json_loads(
          R"({"version": "1.0", "upgrade": false, "base_env": "", "package_size": "12", "path": "", "driver": false, "dkms": false, "file": ["/x"], "container_file": [], "desktop_files": [], "kos": ["velmmoda/1.0: added"]})")
          .dump());
  EXPECT_EQ(read_file(kRecords), python_dump());
  EXPECT_THAT(calls_made(), ElementsAre("update-initramfs -u"));
  EXPECT_THAT(log.messages(), Contains("============ DKMS 调用宿主机 ============"));
  EXPECT_THAT(log.messages(), Contains("处理dkms配置文件的拷贝"));

  // Second module: only its own line is new; a record without the container's other keys
  // gets their defaults, texts for "file" and "container_file".
  ASSERT_EQ(install_deb(b).first, 0);
  now["dkmsContainer"] = json_loads(R"({"kos": ["velmmoda/1.0: added"], "other": 1})");
  now["velm-dkms-b"] = json_loads(R"({"version": "2.0"})");
  write_file(kInstallJson, json_dumps(now));
  auto db = package(dkms_module("velm-dkms-b", "velmmodb", "2.0"));
  db->container_name = "dkmsContainer";
  s = state_for(*db);
  out = postinstall(s, *db);
  EXPECT_EQ(out,
            "pre_ko_list=['velmmoda/1.0: added']\n"
            "now_ko_list=['velmmoda/1.0: added', 'velmmodb/2.0: added']\n");
  now = records_now();
  EXPECT_EQ(
      now["dkmsContainer"].dump(),
      json_loads(
          R"({"path": "", "base_env": "", "upgrade": false, "driver": false, "dkms": false, "file": "", "container_file": "", "kos": ["velmmoda/1.0: added", "velmmodb/2.0: added"]})")
          .dump());
  // The new list without the earlier one leaves just velmmodb/2.0 for the package, while the
  // container's record takes the whole new list.
  EXPECT_EQ(now["velm-dkms-b"]["kos"], json_loads(R"(["velmmodb/2.0: added"])"));

  // dkms gone from the environment (a whiteout): the container's record stays as it was, the
  // package gets no module.
  const std::string kept = now["dkmsContainer"].dump();
  ASSERT_TRUE(fs::remove(merge() + "/usr/sbin/dkms"));
  log.clear();
  s = state_for(*db);
  out = postinstall(s, *db);
  EXPECT_EQ(out, "pre_ko_list=['velmmoda/1.0: added', 'velmmodb/2.0: added']\nnow_ko_list=[]\n");
  now = records_now();
  // A failed query must not be taken for an empty module list: the container keeps both modules on
  // record although now_ko_list is empty.
  EXPECT_EQ(now["dkmsContainer"].dump(), kept);
  EXPECT_EQ(now["velm-dkms-b"]["kos"], Json::array());
  EXPECT_EQ(section("============ dkmsContainer ============").front(), "INFO 获取的dkms列表失败");

  // No "dkmsContainer" record at all: it is made from the defaults, with an ERROR.
  now.erase("dkmsContainer");
  write_file(kInstallJson, json_dumps(now));
  // A script in the place of dkms, which reports one module only. With the container's record gone
  // the earlier list is empty, so this one line becomes its whole new list.
  write_file(merge() + "/usr/sbin/dkms", "#!/bin/sh\necho 'velmmodb/2.0: added'\n");
  fs::permissions(merge() + "/usr/sbin/dkms", fs::perms(0755));
  log.clear();
  s = state_for(*db);
  out = postinstall(s, *db);
  EXPECT_EQ(out, "pre_ko_list=[]\nnow_ko_list=['velmmodb/2.0: added']\n");
  EXPECT_EQ(records_now()["dkmsContainer"]["kos"], json_loads(R"(["velmmodb/2.0: added"])"));
  EXPECT_THAT(log.errors(), Contains(HasSubstr("dkmsContainer")));

  // "DKMS" in upper case: the initramfs, no tracking.
  fs::remove(calls());
  const std::string before = read_file(kInstallJson);
  // The match on the container's name depends on case: this one still gets its initramfs call, but
  // the tracking prints nothing and the record stays as it was.
  db->container_name = "velmDKMSbox";
  log.clear();
  s = state_for(*db);
  out = postinstall(s, *db);
  EXPECT_EQ(out, "");
  EXPECT_THAT(calls_made(), ElementsAre("update-initramfs -u"));
  EXPECT_THAT(log.messages(), Not(Contains("============ dkmsContainer ============")));
  EXPECT_EQ(records_now()["dkmsContainer"].dump(), json_loads(before)["dkmsContainer"].dump());
}

// --- chroot mode ---

TEST_F(PostInstall, ChrootCleanUpReleasesOnlyWhatIsMountedBelowTheRoot) {
  Container chroot_job("shadow", log, true, true);
  // Mounted outside the environment and reachable from inside only through velm-link. The clean-up
  // must not follow the link and release it.
  const std::string host_mount = "/srv/velm-hostmount";
  fs::create_directories(host_mount);
  ASSERT_EQ(sh("mount -t tmpfs velm-host " + host_mount).first, 0);
  const std::string bound = merge() + "/velm-bound";
  fs::create_directories(work / "src/inner");
  fs::create_directories(bound);
  ASSERT_EQ(sh("mount --bind " + (work / "src").string() + " " + bound).first, 0);
  // A mount inside the bind mount: velm-bound is busy for as long as this one stands, so the
  // deeper one must be released first.
  ASSERT_EQ(sh("mount -t tmpfs velm-inner " + bound + "/inner").first, 0);
  write_file(merge() + "/velm-file", "x");
  fs::create_symlink(host_mount, merge() + "/velm-link");
  // An active user: chroot mode still leaves the desktop alone.
  Login1StandIn login1(Json{{"users", {{{"uid", 0}, {"name", "root"}, {"state", "active"}}}}});

  auto d = package({.package = "velm-chrooted"});
  InstallState s = state_for(*d);
  s.chroot = true;
  s.container = &chroot_job.run_backend();
  log.clear();
  postinstall(s, *d);

  const Strings left = mounts_below(merge());
  for (const std::string& gone : {bound, bound + "/inner", merge() + "/usr"}) {
    EXPECT_THAT(left, Not(Contains(gone))) << gone;
  }
  EXPECT_THAT(mounts_below(host_mount), ElementsAre(host_mount));
  EXPECT_EQ(read_file(merge() + "/velm-file"), "x");
  EXPECT_TRUE(fs::is_symlink(merge() + "/velm-link"));
  EXPECT_TRUE(!fs::exists(Crun::CONFIG_DIR) || fs::is_empty(Crun::CONFIG_DIR));
  // Deepest first; the result in its printed form.
  const Strings messages = log.messages();
  // Gives the position of a message, or the size of the log if it was never written. That is why
  // outer is also compared with the size: inner < outer < size holds only if both lines exist.
  const auto at = [&](const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) - messages.begin();
  };
  const auto inner = at("卸载挂载点" + bound + "/inner结果: (0, '')");
  const auto outer = at("卸载挂载点" + bound + "结果: (0, '')");
  EXPECT_LT(inner, outer);
  EXPECT_LT(outer, static_cast<long>(messages.size()));
  for (const auto& m : messages) {
    EXPECT_FALSE(m.starts_with("卸载挂载点" + merge() + "/velm-link")) << m;
    EXPECT_FALSE(m.starts_with("用户桌面路径")) << m;
  }
  EXPECT_FALSE(fs::exists("/tmp/velm-chrooted"));
  // The clean-up leaves this mount alone, so the case that made it releases it.
  sh("umount " + host_mount);
}

// --- five outside applications ---

TEST_F(PostInstall, NamedApplications) {
  const std::string helper = merge() + "/opt/zyjmonitor/yqt/client/client-helper/helper.conf";
  const std::string files_dir = merge() + "/opt/apps/com.jy.gpywebsocketserver/files";
  const std::string run_script = files_dir + "/gpywebSocketServer-run.sh";
  struct Row {
    const char* package;
    std::function<void()> before;
    Strings calls;   // host commands, in order
    Strings logged;  // the fix-up's INFO lines
  };
  // The names are matched whole: veve-tools and firewall-applet2 begin like a known name and get
  // no command. The gpywebsocketserver package runs twice, first without its files directory,
  // where the script cannot be written, then with it.
  const std::vector<Row> rows = {
      {"reader-middleware-ecp-cmcc",
       nullptr,
       {"systemctl restart pcscd.service", "systemctl enable pcscd.service"},
       {}},
      {"veve", nullptr, {"velm run veve /opt/APPS/VAVIRoridIdizUvivOvev/bin/dvc-watermark.sh"}, {}},
      {"firewall-applet",
       nullptr,
       {"systemctl enable firewalld.service", "systemctl restart firewalld.service"},
       {}},
      {"veve-tools", nullptr, {}, {}},
      {"firewall-applet2", nullptr, {}, {}},
      {"insight-client", nullptr, {}, {"insight-client 创建目录和文件成功"}},
      {"com.jy.gpywebsocketserver",
       [&] { fs::remove_all(files_dir); },
       {},
       {"com.jy.gpywebsocketserver 脚本写入失败"}},
      {"com.jy.gpywebsocketserver",
       [&] { fs::create_directories(files_dir); },
       {},
       {"com.jy.gpywebsocketserver 脚本写入成功"}},
  };
  // Filters out the log lines of the other steps. Since the failure texts are listed too, a wrong
  // outcome shows up in the comparison instead of being dropped.
  const Strings outcomes = {
      "insight-client 创建目录和文件成功", "insight-client 创建目录和文件失败",
      "com.jy.gpywebsocketserver 脚本写入成功", "com.jy.gpywebsocketserver 脚本写入失败"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.package);
    if (row.before) row.before();
    fs::remove(calls());
    auto d = package({.package = row.package});
    // Every package's record is saved, as it stands.
    const Json record = {{"version", "1.0"}, {"extra", {1, 2}}};
    write_file(kInstallJson, json_dumps(Json{{row.package, record}}));
    InstallState s = state_for(*d);
    log.clear();
    postinstall(s, *d);
    EXPECT_EQ(calls_made(), row.calls);
    Strings logged;
    for (const auto& m : log.messages()) {
      if (std::find(outcomes.begin(), outcomes.end(), m) != outcomes.end()) logged.push_back(m);
    }
    EXPECT_EQ(logged, row.logged);
    // The named steps do not touch the record, so "extra" survives here, unlike in the records
    // that the DKMS steps rewrite.
    EXPECT_EQ(records_now()[row.package].dump(), record.dump());
    EXPECT_FALSE(fs::exists("/tmp/" + std::string(row.package)));
  }
  EXPECT_EQ(read_file(helper), "xdg-open \"http://127.0.0.1:6090/index\"\n");
  // The variable stays for the script to expand when it runs.
  EXPECT_EQ(
      read_file(run_script),
      "#!/bin/bash\n\n"
      "export LD_LIBRARY_PATH=/opt/apps/com.jy.gpywebsocketserver/files/bin:$LD_LIBRARY_PATH\n"
      "export QT_PLUGIN_PATH=/opt/apps/com.jy.gpywebsocketserver/files/bin/plugins\n"
      "cd /opt/apps/com.jy.gpywebsocketserver/files/bin/\n"
      "./gpywebSocketServer &\n"
      "./jywebsocketstart &\n");
}

// --- the user's desktop ---

struct Owner {
  std::string content;
  std::string mode;
  uid_t uid;
  gid_t gid;
  friend bool operator==(const Owner&, const Owner&) = default;
};

// The link itself is looked at, never its target, and a link gives "<not a file>" for its content.
// A missing path gives a value of its own instead of failing.
Owner owner_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {"missing", "", 0, 0};
  return {S_ISREG(st.st_mode) ? read_file(path) : "<not a file>",
          fmt::format("{:o}", st.st_mode & 07777), st.st_uid, st.st_gid};
}

TEST_F(PostInstall, DesktopCopiesOfTheActiveUser) {
  // No user group: the copy's group is the user's id, which is no group of the user's.
  ASSERT_EQ(sh("id velmdesk >/dev/null 2>&1 || useradd -m -N velmdesk").first, 0);
  const uid_t uid = static_cast<uid_t>(std::stoul(sh("id -u velmdesk").second));
  const std::string home = "/home/velmdesk";
  const std::string desk = home + "/桌面";
  const std::string apps = "/usr/share/applications/";
  for (const char* n : {"velm-desk-a", "velm-desk-b", "velm-desk-c"}) {
    write_file(apps + n + ".desktop", std::string("[Desktop Entry]\nName=") + n + " new\n");
  }
  // Read by state_for, so it is set before the first state is made. It names three entries, of
  // which the desktop will hold the first as a file, the second as a link and the third not at
  // all.
  desktops = {apps + "velm-desk-a.desktop", apps + "velm-desk-b.desktop",
              apps + "velm-desk-c.desktop"};
  // Puts the desktop back to its start for each part, undoing the rename and the link of the part
  // before. The entries are handed to velmdesk with chown, so that they are the user's own when
  // the run finds them.
  const auto fresh_desktop = [&] {
    fs::remove_all(desk);
    fs::remove_all(home + "/real");
    fs::create_directories(desk);
    write_file(desk + "/velm-desk-a.desktop", "old a\n");
    write_file(desk + "/other.desktop", "other\n");
    fs::create_symlink("/etc/shadow", desk + "/velm-desk-b.desktop");
    sh("chown -R velmdesk " + desk);
  };
  // velm-desk-b.desktop links to this file. If a copy went through the link, content, mode or
  // owner would differ from what is kept here.
  const Owner shadow_before = owner_of("/etc/shadow");
  const std::string path_line = "用户桌面路径：" + desk + "/";

  // The user's own entry is replaced; the link to /etc/shadow is passed over; nothing is added.
  {
    // The block ends this login manager before the second one, which reports another state for the
    // user, is started further down.
    Login1StandIn login1(
        Json{{"users", {{{"uid", uid}, {"name", "velmdesk"}, {"state", "active"}}}}});
    fresh_desktop();
    auto d = package({.package = "velm-desk"});
    InstallState s = state_for(*d);
    log.clear();
    postinstall(s, *d);
    EXPECT_EQ(owner_of(desk + "/velm-desk-a.desktop"),
              (Owner{"[Desktop Entry]\nName=velm-desk-a new\n", "755", uid, uid}));
    EXPECT_EQ(owner_of("/etc/shadow"), shadow_before);
    EXPECT_TRUE(fs::is_symlink(desk + "/velm-desk-b.desktop"));
    EXPECT_FALSE(fs::exists(desk + "/velm-desk-c.desktop"));
    EXPECT_EQ(read_file(desk + "/other.desktop"), "other\n");
    Strings lines;
    for (const auto& m : log.messages()) {
      if (m.starts_with("用户桌面")) lines.push_back(m);
    }
    EXPECT_THAT(lines, ElementsAre(path_line, "用户桌面文件：velm-desk-a.desktop 拷贝成功"));
    EXPECT_FALSE(fs::exists("/tmp/velm-desk"));
    std::size_t temps = 0;
    // Counts names starting with a dot: replacing an entry must leave no temporary file on the
    // user's desktop.
    for (const auto& e : fs::directory_iterator(desk))
      temps += e.path().filename().string()[0] == '.';
    EXPECT_EQ(temps, 0u);

    // 桌面 itself a link: not followed.
    fresh_desktop();
    // The whole directory moves and the old name becomes a link to it, so the entry's old text in
    // real shows that nothing was copied through.
    fs::rename(desk, home + "/real");
    fs::create_symlink(home + "/real", desk);
    d = package({.package = "velm-desk"});
    log.clear();
    postinstall(s, *d);
    EXPECT_EQ(read_file(home + "/real/velm-desk-a.desktop"), "old a\n");
    EXPECT_THAT(log.messages(), Contains(path_line));
    EXPECT_FALSE(fs::exists("/tmp/velm-desk"));

    // No 桌面: the path line, and the tree still goes.
    fs::remove(desk);
    // The run before removed /tmp/velm-desk, so the package is built again; otherwise the check
    // that the tree goes would pass without proof.
    d = package({.package = "velm-desk"});
    log.clear();
    postinstall(s, *d);
    EXPECT_THAT(log.messages(), Contains(path_line));
    EXPECT_THAT(log.errors(), Not(Contains(HasSubstr("桌面"))));
    EXPECT_FALSE(fs::exists("/tmp/velm-desk"));
  }

  // Nobody active: one ERROR, no path line, the tree removed.
  Login1StandIn login1(
      Json{{"users", {{{"uid", uid}, {"name", "velmdesk"}, {"state", "online"}}}}});
  // The user is only "online", which does not count as active, so the entry put here must keep its
  // old text.
  fresh_desktop();
  auto d = package({.package = "velm-desk"});
  InstallState s = state_for(*d);
  log.clear();
  postinstall(s, *d);
  EXPECT_THAT(log.errors(), Contains("未获取到当前用户, 桌面文件覆盖问题不处理"));
  EXPECT_THAT(log.messages(), Not(Contains(path_line)));
  EXPECT_EQ(read_file(desk + "/velm-desk-a.desktop"), "old a\n");
  EXPECT_FALSE(fs::exists("/tmp/velm-desk"));
}

}  // namespace
}  // namespace velm::test
