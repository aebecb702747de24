// The install's per-package checks on their own, in the sandbox: the architecture of real .debs
// (and of the architectures of machines this host is not), the kernel-module directories of an
// ostree host, the security admission against the stand-in service on a private bus, and the
// label and whitelist calls against the stand-in libraries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "common/errors/errors.h"
#include "install/install/install.h"
#include "support/applicationsec_standin.h"
#include "support/deb_fixture.h"
#include "support/drop_caches_catcher.h"
#include "support/fresh_process.h"
#include "support/memory_log.h"
#include "support/private_bus.h"
#include "support/support.h"

namespace velm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

const fs::path kLabelLib = "/usr/lib/libmirtlabelmgr.so";
const fs::path kExectlLib = "/usr/lib/libovsec2_exectl_wlist.so.0.0.0";
const std::string kScript = "/etc/velm/systemctl_commands.sh";

// The code of the VelmError that `f` ends with; 0 when it returns.
template <typename F>
int code_of(F&& f) {
  try {
    f();
  } catch (const VelmError& e) {
    return e.code();
  }
  return 0;
}

TEST(CheckArch, TheFieldAgainstTheHost) {
  TempDir work{"velm-arch"};
  auto deb = [&](const std::string& arch) {
    DebSpec spec{"velm-arch-" + (arch.empty() ? std::string("none") : arch)};
    spec.architecture = arch;
    return (arch.empty() ? build_deb_by_hand(spec, work.path()) : build_deb(spec, work.path()))
        .string();
  };
  write_file(work / "not-a.deb", "plain text");
  const std::string not_a_deb = (work / "not-a.deb").string();
  // Control data dpkg-deb reads its own way: blanks after the value are no part of it, and a
  // paragraph it refuses (a version with a blank) prints an error, not a field.
  DebSpec blanks{"velm-arch-blanks"};
  blanks.architecture = "amd64  ";
  const std::string trailing_blanks = build_deb_by_hand(blanks, work.path()).string();
  DebSpec bad_version{"velm-arch-bad-version"};
  bad_version.version = "1.0 bad";
  const std::string refused_paragraph = build_deb_by_hand(bad_version, work.path()).string();
  // The host's architecture as get_build_arch gives it: this host's own, or that of another
  // machine (loongarch64), or none (a machine outside its table, riscv64).
  struct Host {
    std::string name;
    std::optional<std::string> arch;
  };
  const Host self{"this host", HostMessage::get_build_arch()};
  const Host loong{"loongarch64", "loongarch64"};
  const Host unknown{"riscv64", std::nullopt};
  struct Row {
    Host host;
    std::string package;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {self, deb("amd64"), true},       {self, deb("all"), true},
      {self, deb("i386"), false},       {self, deb("arm64"), false},
      {self, deb("loong64"), false},    {self, deb(""), false},
      {self, not_a_deb, false},         {self, trailing_blanks, true},
      {self, refused_paragraph, false}, {loong, deb("loongarch64"), true},
      {loong, deb("loong64"), true},    {loong, deb("all"), true},
      {loong, deb("amd64"), false},     {unknown, deb("all"), true},
      {unknown, deb("amd64"), false},   {unknown, deb(""), false},
  };
  ASSERT_EQ(self.arch, "amd64") << "the table is written for x86_64";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host.name + " " + row.package);
    if (row.host.name == self.name) {
      // The field is read as dpkg-deb prints it: the same package passes or fails with it.
      const auto [status, printed] = run({"dpkg-deb", "-f", row.package, "Architecture"});
      EXPECT_EQ(status == 0 && (printed == "amd64\n" || printed == "all\n"), row.accepted);
    }
    MemoryLog log;
    EXPECT_EQ(code_of([&] { Install::check_arch(log, row.host.arch, row.package); }),
              row.accepted ? 0 : VelmErrors::ARCH_ERROR.code);
    if (row.accepted) {
      EXPECT_EQ(log.errors(), Strings{});
    } else {
      // The refusal names the file, and the architectures or why none could be read.
      EXPECT_THAT(log.errors(), ElementsAre(StartsWith(std::string(VelmErrors::ARCH_ERROR.message) +
                                                       ": " + row.package + " (")));
    }
  }
}

class KernelModuleDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "makes /sysroot, /lib/modules and /opt/system";
    for (const char* p : {"/sysroot", "/lib/modules", "/opt/system", "/var/lib/dkms"}) {
      fs::remove_all(p);
    }
  }
  void TearDown() override {
    for (const char* p : {"/sysroot", "/lib/modules", "/opt/system", "/var/lib/dkms"}) {
      fs::remove_all(p);
    }
  }
  static Strings listing(const fs::path& dir) {
    Strings names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) {
      names.push_back(e.path().filename().string() + (fs::is_symlink(e.symlink_status())     ? "@"
                                                      : fs::is_directory(e.symlink_status()) ? "/"
                                                                                             : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(KernelModuleDirs, OnAnOstreeHostEveryKernelGetsItsDirectory) {
  fs::create_directories("/sysroot");
  fs::create_directories("/lib/modules/6.1.0-1-amd64");
  fs::create_directories("/lib/modules/6.1.0-2-amd64");
  write_file("/lib/modules/6.1.0-3-amd64", "");
  // What stands under a kernel's name already stays as it is, a file or a link too.
  fs::create_directories("/opt/system/lib/modules");
  write_file("/opt/system/lib/modules/6.1.0-2-amd64", "kept");
  fs::create_symlink("/nowhere", "/opt/system/lib/modules/6.1.0-3-amd64");
  Install::check_dkms_opt_ko_path();
  const Strings want{"6.1.0-1-amd64/", "6.1.0-2-amd64", "6.1.0-3-amd64@"};
  EXPECT_EQ(listing("/opt/system/lib/modules"), want);
  EXPECT_EQ(read_file("/opt/system/lib/modules/6.1.0-2-amd64"), "kept");
  EXPECT_TRUE(fs::is_directory("/var/lib/dkms"));
  // A second call changes nothing.
  Install::check_dkms_opt_ko_path();
  EXPECT_EQ(listing("/opt/system/lib/modules"), want);
}

TEST_F(KernelModuleDirs, WithoutModulesOnlyTheDkmsStateAndOffOstreeNothing) {
  fs::create_directories("/sysroot");
  Install::check_dkms_opt_ko_path();
  EXPECT_FALSE(fs::exists("/opt/system"));
  EXPECT_TRUE(fs::is_directory("/var/lib/dkms"));

  fs::remove_all("/sysroot");
  fs::remove_all("/var/lib/dkms");
  fs::create_directories("/lib/modules/6.1.0-1-amd64");
  Install::check_dkms_opt_ko_path();
  EXPECT_FALSE(fs::exists("/opt/system"));
  EXPECT_FALSE(fs::exists("/var/lib/dkms"));
}

TEST(Admission, TheServiceDecides) {
  PrivateBus bus;
  struct Row {
    const char* name;
    std::optional<nlohmann::json> table;  // absent: nobody owns the service's name
    int code;
    std::optional<std::string> error;  // the one ERROR record, by its start
  };
  const std::vector<Row> rows = {
      {"answer 0", nlohmann::json{{"default", 0}}, 0, std::nullopt},
      {"answer 1", nlohmann::json{{"default", 1}}, VelmErrors::OVSEC_REJECT_INSTALL.code,
       std::nullopt},
      {"answer -2", nlohmann::json{{"default", -2}}, VelmErrors::OVSEC_REJECT_INSTALL.code,
       std::nullopt},
      {"a refusal for this package only",
       nlohmann::json{{"default", 0}, {"install", {{"velm-demo", 3}}}},
       VelmErrors::OVSEC_REJECT_INSTALL.code, std::nullopt},
      {"name absent", std::nullopt, 0,
       "获取安全安装状态 DBus 调用失败: The name com.orvet.ovsdk.applicationsec was not provided"},
      {"error reply", nlohmann::json{{"mode", "error"}}, 0,
       "获取安全安装状态 DBus 调用失败: the security policy cannot be read"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<ApplicationSecStandIn> service;
    if (row.table) service.emplace(*row.table);
    MemoryLog log;
    EXPECT_EQ(code_of([&] { Install::check_installation(log, "velm-demo"); }), row.code);
    const Strings errors = log.errors();
    if (row.error) {
      EXPECT_THAT(errors, ElementsAre(StartsWith(*row.error)));
    } else {
      EXPECT_THAT(errors, ElementsAre());
    }
    if (service) {
      EXPECT_THAT(service->calls(), ElementsAre("GetPackageInstallStatus velm-demo"));
    }
  }
}

std::vector<nlohmann::json> calls(const fs::path& record) {
  std::vector<nlohmann::json> out;
  if (!fs::exists(record)) return out;
  std::istringstream in(read_file(record));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// A fresh file renamed into place: rewriting a loaded library in place would corrupt it.
void install_library(const fs::path& built, const fs::path& at) {
  const fs::path tmp = at.string() + ".new";
  fs::copy_file(built, tmp, fs::copy_options::overwrite_existing);
  fs::rename(tmp, at);
}

class Labels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "installs libraries under /usr/lib";
    install_library(LABELMGR_STANDIN, kLabelLib);
    install_library(EXECTL_STANDIN, kExectlLib);
    setenv("LABELMGR_STANDIN_RECORD", (dir / "label.jsonl").c_str(), 1);
    setenv("EXECTL_WLIST_STANDIN_RECORD", (dir / "exectl.jsonl").c_str(), 1);
    unsetenv("LABELMGR_STANDIN_RESULT");
    unsetenv("EXECTL_WLIST_STANDIN_RESULT");
    state.log = &log;
  }
  void TearDown() override {
    unsetenv("LABELMGR_STANDIN_RECORD");
    unsetenv("EXECTL_WLIST_STANDIN_RECORD");
    unsetenv("LABELMGR_STANDIN_RESULT");
    unsetenv("EXECTL_WLIST_STANDIN_RESULT");
  }

  TempDir dir{"velm-labels"};
  MemoryLog log;
  InstallState state;
  DropCachesCatcher drop;
};

TEST_F(Labels, EveryFileOnceAndTheScriptLast) {
  const std::string cafe = "/opt/velm-applications/e7u1/upper/usr/share/caf\xe9";
  state.list_files = {"/usr/share/applications/a.desktop", "/opt/apps/a/bin/a",
                      "/usr/share/applications/a.desktop"};
  state.container_list_files = {"/opt/velm-applications/e7u1/upper/usr/bin/a",
                                "/opt/velm-applications/e7u1/merge/usr/bin/a", "/opt/apps/a/bin/a",
                                cafe, kScript};
  Install::mirt_set_for_velm(state, "velm-a");
  // The recorders show a byte that is no UTF-8 as U+FFFD: it reached them as the byte.
  const nlohmann::json files = {"/usr/share/applications/a.desktop",
                                "/opt/apps/a/bin/a",
                                "/opt/velm-applications/e7u1/upper/usr/bin/a",
                                "/opt/velm-applications/e7u1/merge/usr/bin/a",
                                "/opt/velm-applications/e7u1/upper/usr/share/caf\uFFFD",
                                kScript,
                                kScript};
  const auto labels = calls(dir / "label.jsonl");
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0]["app_files"], files);
  EXPECT_EQ(labels[0]["app_name"], "velm-a");
  const auto exectl = calls(dir / "exectl.jsonl");
  ASSERT_EQ(exectl.size(), 1u);
  EXPECT_EQ(exectl[0]["paths"], files);
  EXPECT_EQ(exectl[0]["count"], 7);
  EXPECT_EQ(exectl[0]["last_slot_null"], true);
  EXPECT_EQ(log.records(), (std::vector<std::pair<std::string, std::string>>{
                               {"INFO", "velm 应用标记设置成功"},
                               {"INFO", "执行控制接口设置成功,设置文件数量7"}}));
  EXPECT_EQ(drop.written(), "3\n");  // then the page cache was dropped

  // No files: the script alone.
  state.reset_package();
  log.clear();
  Install::mirt_set_for_velm(state, "velm-empty");
  EXPECT_EQ(calls(dir / "label.jsonl").back()["app_files"], nlohmann::json({kScript}));
  EXPECT_EQ(log.messages(),
            (Strings{"velm 应用标记设置成功", "执行控制接口设置成功,设置文件数量1"}));
}

TEST_F(Labels, ResultsOfTheLibraries) {
  struct Row {
    const char* label;
    const char* exectl;
    std::vector<std::pair<std::string, std::string>> logged;
  };
  const std::vector<Row> rows = {
      {"0",
       "0",
       {{"INFO", "velm 应用标记设置成功"}, {"INFO", "执行控制接口设置成功,设置文件数量0"}}},
      {"-1",
       "-1",
       {{"ERROR", "velm 应用标记设置失败,参数错误"}, {"ERROR", "执行控制接口设置失败"}}},
      {"5",
       "2",
       {{"ERROR", "velm 应用标记设置失败"}, {"INFO", "执行控制接口设置成功,设置文件数量2"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.label) + " / " + row.exectl);
    setenv("LABELMGR_STANDIN_RESULT", row.label, 1);
    setenv("EXECTL_WLIST_STANDIN_RESULT", row.exectl, 1);
    log.clear();
    Install::mirt_set_for_velm(state, "velm-a");
    EXPECT_EQ(log.records(), row.logged);
  }
}

// A process in which the label library was never loaded: it is missing at its path.
VELM_FRESH_CASE(labels_without_library) {
  fs::remove(kLabelLib);
  MemoryLog log;
  InstallState state;
  state.log = &log;
  Install::mirt_set_for_velm(state, "velm-a");
  for (const auto& [level, message] : log.records()) std::cout << level << " " << message << "\n";
  return 0;
}

TEST_F(Labels, AMissingLibraryIsLoggedWithTheLoadersText) {
  const auto [status, out] = run_fresh("labels_without_library");
  ASSERT_EQ(status, 0) << out;
  std::istringstream in(out);
  Strings lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre(StartsWith("ERROR velm 应用标记设置失败, 未知错误"),
                                 "INFO 执行控制接口设置成功,设置文件数量1"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr(kLabelLib.string()));
  EXPECT_EQ(calls(dir / "exectl.jsonl").size(), 1u);
}

}  // namespace
}  // namespace velm::test
