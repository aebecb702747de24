// The root configuration's file steps, applied for real to a small fixture root in the sandbox:
// its own etc with an absolute localtime link, a stub dpkg that runs, no systemctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "common/json/json.h"
#include "envbuild/envbuild/env_build.h"
#include "support/memory_log.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using Kind = EnvBuild::Step::Kind;
using Strings = std::vector<std::string>;
using test::read_file;
using test::sh;
using test::write_file;

const fs::path kRoot = "/tmp/fixture-root";
const fs::path kLabelLib = "/usr/lib/libmirtlabelmgr.so";

// Parameters in memory, as a parameter file would give them.
class Params : public BaseRelease {
 public:
  explicit Params(Json doc) : doc_(std::move(doc)) { config_file_path = "/etc/velm/base/test"; }

 protected:
  // A key that the document lacks gives a null Json, the same answer as a key stored with null, so
  // code that calls this can't tell the two apart.
  Json parameter(const std::string& key) const override {
    return doc_.contains(key) ? doc_[key] : Json();
  }

 private:
  Json doc_;
};

// The document is parsed once, on the first call, and later calls share the same const object. The
// empty EXTRA_INCLUDES keeps an install step for extra packages out of the plan.
const Params& params() {
  static const Params p(json_loads(R"({"EXTRA_MIRRORS": ["deb http://a.example/debian x main",
      "deb http://b.example/debian y main"], "EXTRA_INCLUDES": []})"));
  return p;
}

// lstat looks at the path itself and not at a link's target, so callers that want the target's
// mode must resolve the path first. The mask drops the file type bits: 0100755 becomes 0755. A
// path that can't be examined gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every test starts from a root that SetUp builds from nothing, plus payload files installed once
// per suite. Both set-up functions can be called again from inside a test, which
// FailuresEndTheBuildUnregistered uses to undo the damage of the row before.
class RootConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::in_sandbox()) return;
    // The payload stand-ins and tini where the build takes them from.
    const std::string install =
        "cmake --install '" + test::binary_dir().string() + "' --component ";
    // The --prefix option belongs to the second command only; the payloads go to the prefix
    // configured in the build tree. The && makes a failed payload install show up in the status
    // checked below.
    auto [status, out] = sh(install + "velm-payloads && " + install + "tini --prefix /usr");
    ASSERT_EQ(status, 0) << out;
  }
  void SetUp() override {
    // This must stay the first statement. A failed ASSERT returns from SetUp, so outside the
    // sandbox none of the deletions below, some of them under /etc and /opt, are reached.
    ASSERT_TRUE(test::in_sandbox());
    fs::remove_all(kRoot);
    fs::remove_all("/tmp/zones");
    fs::remove_all("/opt/velm-applications/config");
    fs::create_directories("/opt/velm-applications/config");
    // The two zone files differ in content so that a test can tell which one was read and whether
    // the other was written to.
    write_file("/tmp/zones/Host", "TZif host zone");
    write_file("/tmp/zones/Fixture", "TZif zone the root names");
    // create_symlink fails if the name exists, so the old entry has to go first.
    fs::remove("/etc/localtime");
    fs::create_symlink("/tmp/zones/Host", "/etc/localtime");
    fs::remove("/etc/uid_list");
    // /bin/sh with its libraries, so that the stub dpkg runs in the root.
    ASSERT_EQ(sh("mkdir -p " + kRoot.string() + "/bin && cp /bin/dash " + kRoot.string() +
                 "/bin/sh && for l in $(ldd /bin/dash | grep -o '/[^ ]*'); do "
                 "mkdir -p " +
                 kRoot.string() + "$(dirname $l) && cp $l " + kRoot.string() + "$l; done")
                  .first,
              0);
    // /bin/bash is listed already, so the append step meets a line that is present.
    write_file(kRoot / "etc/shells", "/bin/sh\n/bin/bash\n");
    write_file(kRoot / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    write_file(kRoot / "etc/apt/sources.list", "deb http://deb.example/debian bullseye main\n");
    // The link is absolute and names a file outside the root. A step that opened etc/localtime for
    // writing would change the Fixture file instead of the root's own entry.
    fs::create_symlink("/tmp/zones/Fixture", kRoot / "etc/localtime");
    write_file(kRoot / "usr/bin/dpkg", "#!/bin/sh\necho 'stub dpkg 1.0'\n");
    fs::permissions(kRoot / "usr/bin/dpkg", fs::perms(0755));
  }

  // Applies the plan's steps of these kinds, in plan order.
  void apply(const std::vector<Kind>& kinds, test::MemoryLog& log) {
    // The plan is the one for x86_64 and e7, computed anew on each call. Steps of other kinds are
    // skipped, which keeps the apt commands from running in this small root. The order of the
    // kinds argument has no effect, and an exception from a step ends the loop.
    for (const auto& step : EnvBuild::config_steps("x86_64", "e7", params(), log)) {
      if (std::find(kinds.begin(), kinds.end(), step.kind) != kinds.end()) {
        EnvBuild::apply_step(step, "e7", kRoot, log);
      }
    }
  }
};

TEST_F(RootConfig, FileStepsWorkInsideTheRoot) {
  test::MemoryLog log;
  apply({Kind::kAppendLines, Kind::kAccountFiles, Kind::kCopyIn, Kind::kWrapper}, log);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(log.records().empty()) << log.messages().front();

  // The append does not look for an existing line: /bin/bash is now there twice.
  EXPECT_EQ(read_file(kRoot / "etc/shells"), "/bin/sh\n/bin/bash\n/bin/bash\n");
  for (const char* name : ShellUtils::USER_CONFIG) {
    const fs::path host = fs::path("/etc") / name;
    SCOPED_TRACE(name);
    if (!fs::exists(host)) {
      // symlink_status examines the entry itself, so a dangling link left in the root would be
      // noticed too.
      EXPECT_FALSE(fs::exists(fs::symlink_status(kRoot / "etc" / name)));
      continue;
    }
    // The copy has to be a plain file even where the host has a link, as with localtime, which is
    // a link on both sides before the step.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kRoot / "etc" / name)));
    EXPECT_EQ(read_file(kRoot / "etc" / name), read_file(host));
    // canonical resolves the host's link first; mode_of would otherwise report the link's own mode
    // instead of that of the file copied.
    EXPECT_EQ(mode_of(kRoot / "etc" / name), mode_of(fs::canonical(host)));
  }
  EXPECT_EQ(read_file(kRoot / "etc/localtime"), "TZif host zone");
  EXPECT_EQ(read_file("/tmp/zones/Fixture"), "TZif zone the root names") << "not written through";

  for (const char* name : {"agent.py", "fix_depends.py", "dpkg-wrapper.sh", "velm-systemctl.py"}) {
    EXPECT_EQ(read_file(kRoot / "usr/bin" / name),
              read_file(fs::path("/usr/share/velm/container-scripts") / name));
  }
  for (const char* name : {"host-spawn", "hostAgent", "tini"}) {
    EXPECT_TRUE(fs::exists(kRoot / "usr/bin" / name)) << name;
    EXPECT_EQ(mode_of(kRoot / "usr/bin" / name), 0755u) << name;
  }
  EXPECT_EQ(read_file(kRoot / "usr/bin/dpkg.real"), "#!/bin/sh\necho 'stub dpkg 1.0'\n");
  EXPECT_EQ(read_file(kRoot / "usr/bin/dpkg"), read_file(kRoot / "usr/bin/dpkg-wrapper.sh"));
  // The wrapper step for systemctl is optional: with no original in the root there is nothing to
  // keep as systemctl.real, yet the wrapper is still put in place.
  EXPECT_FALSE(fs::exists(kRoot / "usr/bin/systemctl.real"));
  EXPECT_EQ(read_file(kRoot / "usr/bin/systemctl"), read_file(kRoot / "usr/bin/velm-systemctl.py"));
  EXPECT_EQ(read_file(kRoot / "etc/apt/sources.list"),
            "deb http://deb.example/debian bullseye main\n"
            "deb http://a.example/debian x main\n"
            "deb http://b.example/debian y main\n");
  // Running the renamed file inside the root shows that it is still executable and finds its
  // interpreter there.
  EXPECT_EQ(sh("chroot " + kRoot.string() + " /usr/bin/dpkg.real").second, "stub dpkg 1.0\n");
}

TEST_F(RootConfig, LinksInTheRootNeverLeadOut) {
  // etc/apt a link to a host directory, usr/bin/tini a link to a host file.
  fs::remove_all(kRoot / "etc/apt");
  fs::create_directories("/tmp/victim");
  write_file("/tmp/victim/sources.list", "host's own\n");
  fs::create_symlink("/tmp/victim", kRoot / "etc/apt");
  write_file("/tmp/victim/tini", "host's tini\n");
  fs::create_directories(kRoot / "usr/bin");
  // This name is a destination of the copy steps, so a copy that followed it would overwrite the
  // file in /tmp/victim.
  fs::create_symlink("/tmp/victim/tini", kRoot / "usr/bin/tini");
  test::MemoryLog log;
  apply({Kind::kCopyIn}, log);
  // The sources list behind a link that leaves the root: refused, not written through.
  EXPECT_THROW(apply({Kind::kAppendLines}, log), VelmError);
  EXPECT_EQ(log.errors().back(), "构建失败");
  EXPECT_EQ(read_file("/tmp/victim/sources.list"), "host's own\n");
  EXPECT_EQ(read_file("/tmp/victim/tini"), "host's tini\n");
  // The copy replaced the link with a file of its own, which is why the link's target kept its
  // content.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kRoot / "usr/bin/tini")));
  fs::remove_all("/tmp/victim");
}

TEST_F(RootConfig, FailuresEndTheBuildUnregistered) {
  struct Row {
    const char* name;
    // May be empty, as in the last row, and is therefore tested before it is called.
    std::function<void()> spoil;
    EnvBuild::Step step;
    std::string detail;  // held by the ERROR record before "构建失败"
  };
  const std::vector<Row> rows = {
      {"a missing container script",
       [] { fs::remove("/usr/share/velm/container-scripts/agent.py"); },
       {Kind::kCopyIn, {"/usr/share/velm/container-scripts/agent.py", "usr/bin"}},
       "agent.py"},
      {"a missing plug-in package",
       [] { sh("rm -f /usr/share/velm/plugins/vodo/*.deb"); },
       {Kind::kCopyMatching, {"/usr/share/velm/plugins/vodo", "*.deb", "tmp/vodo"}},
       "no file *.deb in /usr/share/velm/plugins/vodo"},
      {"a dpkg that does not run in the root",
       [] { write_file(kRoot / "usr/bin/dpkg", "#!/no/such/shell\n"); },
       {Kind::kWrapper, {"usr/bin/dpkg", "usr/bin/dpkg-wrapper.sh", "required"}},
       "/usr/bin/dpkg.real does not run in the root"},
      {"a root without dpkg",
       [] { fs::remove(kRoot / "usr/bin/dpkg"); },
       {Kind::kWrapper, {"usr/bin/dpkg", "usr/bin/dpkg-wrapper.sh", "required"}},
       "usr/bin/dpkg"},
      {"a failing in-root command", {}, {Kind::kInRoot, {"exit 3"}}, "exit 3 failed in the root"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Earlier rows delete files from the host's /usr/share/velm as well as from the root, so both
    // set-up functions run again: SetUp rebuilds the root and SetUpTestSuite reinstalls the
    // payloads.
    SetUp();
    SetUpTestSuite();
    // With the wrapper script in place, a kWrapper row can only fail because of dpkg itself.
    write_file(kRoot / "usr/bin/dpkg-wrapper.sh", "#!/bin/sh\nexec /usr/bin/dpkg.real \"$@\"\n");
    if (row.spoil) row.spoil();
    // The empty string stands for a missing dpkg, so the comparison after the step also covers the
    // row that removes it.
    const std::string dpkg_before =
        fs::exists(kRoot / "usr/bin/dpkg") ? read_file(kRoot / "usr/bin/dpkg") : "";
    test::MemoryLog log;
    try {
      EnvBuild::apply_step(row.step, "e7", kRoot, log);
      ADD_FAILURE() << "not refused";
    } catch (const VelmError& e) {
      EXPECT_EQ(e.code(), VelmErrors::BUILD_INSTALL_ERROR.code);
    }
    // ASSERT and not EXPECT, because the lines below index both entries.
    ASSERT_EQ(log.errors().size(), 2u);
    EXPECT_THAT(log.errors()[0], ::testing::HasSubstr(row.detail));
    EXPECT_EQ(log.errors()[1], "构建失败");
    EXPECT_EQ(fs::exists(kRoot / "usr/bin/dpkg") ? read_file(kRoot / "usr/bin/dpkg") : "",
              dpkg_before)
        << "the wrapper takes dpkg's place only once dpkg.real runs";
    EXPECT_FALSE(fs::exists(PathManager::RELEASE_JSON));
  }
  // Non-fatal steps fail quietly.
  test::MemoryLog log;
  // The same command as in the last row, but with fatal off: no exception and no record.
  EnvBuild::apply_step({Kind::kInRoot, {"exit 3"}, /*fatal=*/false}, "e7", kRoot, log);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(RootConfig, LabelOutcomes) {
  struct Row {
    const char* result;  // the stand-in's answer
    std::pair<std::string, std::string> record;
  };
  const std::vector<Row> rows = {
      {"0", {"INFO", "velm基础环境安装时脚本解释器标记设置成功"}},
      {"-1", {"ERROR", "velm基础环境安装时脚本解释器标记设置失败,参数错误"}},
      {"5", {"ERROR", "velm基础环境安装时脚本解释器标记设置失败"}},
  };
  {
    // No library at all, before any open of it succeeded in this process: an error record, and
    // the step ends normally.
    SCOPED_TRACE("no library");
    // Removing a file that is not there is no error, so this also holds on a first run.
    fs::remove(kLabelLib);
    test::MemoryLog log;
    EnvBuild::apply_step({Kind::kLabel, {}}, "e7", kRoot, log);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].first, "ERROR");
    EXPECT_THAT(
        log.records()[0].second,
        ::testing::StartsWith("velm基础环境安装时脚本解释器标记设置失败,未知错误:cannot load " +
                              kLabelLib.string()));
  }
  // The copy is made beside the target and then renamed, so the library's path goes from absent to
  // complete in one step.
  fs::copy_file(LABELMGR_STANDIN, kLabelLib.string() + ".new",
                fs::copy_options::overwrite_existing);
  fs::rename(kLabelLib.string() + ".new", kLabelLib);
  test::TempDir dir("velm-label");
  setenv("LABELMGR_STANDIN_RECORD", (dir / "calls.jsonl").c_str(), 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.result);
    setenv("LABELMGR_STANDIN_RESULT", row.result, 1);
    test::MemoryLog log;
    EnvBuild::apply_step({Kind::kLabel, {}}, "e7", kRoot, log);
    // The whole list is compared, so an additional record would fail the row too.
    EXPECT_EQ(log.records(), (std::vector<std::pair<std::string, std::string>>{row.record}));
  }
  EXPECT_THAT(read_file(dir / "calls.jsonl"), ::testing::HasSubstr("\"path\":\"" + kRoot.string()));
  unsetenv("LABELMGR_STANDIN_RESULT");
}

TEST_F(RootConfig, RegistrationAndArchiveCleanUp) {
  write_file(kRoot / "var/cache/apt/archives/a_1_all.deb", "x");
  write_file(kRoot / "var/cache/apt/archives/lock", "");
  // A directory whose name ends in .deb, one level further down: neither its name nor its place
  // may get it removed.
  fs::create_directories(kRoot / "var/cache/apt/archives/partial/kept.deb");
  write_file("/tmp/outside.deb", "host");
  // The link matches by name, but only the link may go; its target lies outside the root.
  fs::create_symlink("/tmp/outside.deb", kRoot / "var/cache/apt/archives/link.deb");
  test::MemoryLog log;
  apply({Kind::kRegister, Kind::kCleanArchives}, log);
  // The text is compared exactly: an indent of four spaces and no line break at the end.
  EXPECT_EQ(read_file(PathManager::RELEASE_JSON), "{\n    \"e7\": \"" + kRoot.string() + "\"\n}");
  EXPECT_FALSE(fs::exists(kRoot / "var/cache/apt/archives/a_1_all.deb"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kRoot / "var/cache/apt/archives/link.deb")));
  EXPECT_TRUE(fs::exists("/tmp/outside.deb"));
  EXPECT_TRUE(fs::exists(kRoot / "var/cache/apt/archives/lock"));
  EXPECT_TRUE(fs::is_directory(kRoot / "var/cache/apt/archives/partial/kept.deb"));
}

}  // namespace
}  // namespace velm
