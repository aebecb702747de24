// `stop` against real crun containers: which processes and containers go, what the running-
// container file holds afterwards (byte for byte as python3 writes it), and the leftovers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common/process/run.h"
#include "common/process/spawn.h"
#include "common/utils/config_manager.h"
#include "common/utils/path_manager.h"
#include "run/envctl/env_ctl.h"
#include "support/crun_containers.h"
#include "support/support.h"

namespace velm::test {
namespace {

const std::string kFile = PathManager::RUNNING_CONTAINERS_FILE;

// The records the agent's refresh makes of `crun list`, the ones named in `only` (all when
// empty).
Json agent_records(const std::vector<std::string>& only = {}) {
  Json records = Json::array();
  std::istringstream rows(sh("crun list").second);
  std::string line;
  std::getline(rows, line);  // the header
  while (std::getline(rows, line)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() < 6 || !f[0].starts_with("crun_")) continue;
    const std::size_t a = f[0].find('_', 5);
    if (a == std::string::npos) continue;
    if (!only.empty() && std::find(only.begin(), only.end(), f[0]) == only.end()) continue;
    records.push_back(
        {{"name", f[0]}, {"pid", f[1]}, {"package_name", f[0].substr(5, a - 5)}, {"owner", f[5]}});
  }
  return records;
}

class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "runs crun containers";
    containers_.emplace("/tmp/stop-containers");
  }
  void TearDown() override {
    if (!in_sandbox()) return;
    containers_.reset();
    for (pid_t p : planted_) ::kill(p, SIGKILL);
    sh("rm -rf " + kFile + " /tmp/stop-bin");
  }

  // Starts a detached container of `package` running `script`; its name.
  std::string start(const std::string& package, const std::string& script = "exec sleep 1000") {
    const std::string name = "crun_" + package + "_" + uuid();
    containers_->start(name, script);
    return name;
  }
  pid_t pid_of(const std::string& name) { return containers_->pid_of(name); }
  std::set<std::string> listed() { return containers_->listed(); }

  // The agent's file for the running containers (all, or the ones named).
  std::string agent_file(const std::vector<std::string>& only = {}) {
    return json_dumps_compact(agent_records(only));
  }

  std::string stop(const std::string& package, bool* result = nullptr) {
    return output_of([&] {
      const bool r = EnvCtl().stop(package);
      if (result) *result = r;
    });
  }

  pid_t plant() {
    const pid_t p = start_session({"sleep", "1000"});
    planted_.push_back(p);
    return p;
  }

  std::optional<CrunContainers> containers_;
  std::vector<pid_t> planted_;
};

TEST_F(Stop, StopsEveryInstanceOfTheApplicationAndNothingElse) {
  const std::string foo1 = start("foo");
  const std::string foo2 = start("foo", "sleep 1000 & exec sleep 1001");
  const std::string bar = start("bar");
  const std::string foobar = start("foobar");
  const std::vector<pid_t> foo_roots = {pid_of(foo1), pid_of(foo2)};
  // The child inside the second foo container, seen from the host.
  pid_t child = 0;
  for (int i = 0; i < 300 && !child; ++i) {
    const auto [st, out] = sh("pgrep -P " + std::to_string(foo_roots[1]));
    if (st == 0) child = std::stoi(out);
    if (!child) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(child, 0);
  write_file(kFile, agent_file());
  ::chmod(kFile.c_str(), 0644);

  bool result = false;
  EXPECT_EQ(stop("foo", &result), "已停止容器: " + foo1 + "\n已停止容器: " + foo2 + "\n");
  EXPECT_TRUE(result);
  for (pid_t p : foo_roots) EXPECT_TRUE(process_gone_soon(p)) << p;
  EXPECT_TRUE(process_gone_soon(child));
  EXPECT_EQ(listed(), (std::set<std::string>{bar, foobar}));
  // Byte for byte what python3 writes for the records that are left.
  TempDir dir;
  write_file(dir / "records", agent_records({bar, foobar}).dump());
  EXPECT_EQ(read_file(kFile), python(dir,
                                     "import json, sys\n"
                                     "sys.stdout.write(json.dumps(json.load(open(sys.argv[1]))))\n",
                                     (dir / "records").string()));
  struct stat st {};
  ASSERT_EQ(::stat(kFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Everything of the application gone: the next stop finds nothing and cleans nothing.
  EXPECT_EQ(stop("foo", &result), "未找到名为 'foo' 的运行实例\n");
  EXPECT_FALSE(result);
  EXPECT_EQ(stop("bar"), "已停止容器: " + bar + "\n");
  EXPECT_EQ(stop("foobar"), "已停止容器: " + foobar + "\n");
  EXPECT_EQ(read_file(kFile), "[]");
}

TEST_F(Stop, LeftoversOfTheApplicationAreCleanedWhenTheFileKnowsNone) {
  const std::string orphan = start("foo");
  const std::string foobar = start("foobar");
  write_file(kFile, "[]");
  bool result = true;
  EXPECT_EQ(stop("foo", &result), "未找到名为 'foo' 的运行实例\n已清理残留容器: " + orphan + "\n");
  EXPECT_FALSE(result);
  EXPECT_EQ(listed(), std::set<std::string>{foobar});
  EXPECT_EQ(read_file(kFile), "[]");
}

// Instances named by other releases: the prefix is what makes a name the application's.
TEST_F(Stop, AnyNameAfterThePrefixIsAnInstance) {
  const std::vector<std::string> names = {"crun_foo_1", "crun_foo_legacy-name"};
  for (const auto& n : names) containers_->start(n);
  const std::string foobar = start("foobar");
  write_file(kFile, agent_file({names[0], foobar}));
  bool result = false;
  EXPECT_EQ(stop("foo", &result), "已停止容器: crun_foo_1\n");
  EXPECT_TRUE(result);
  EXPECT_EQ(read_file(kFile), agent_file({foobar}));
  // The one the file does not know goes as a leftover.
  EXPECT_EQ(stop("foo", &result),
            "未找到名为 'foo' 的运行实例\n已清理残留容器: crun_foo_legacy-name\n");
  EXPECT_FALSE(result);
  EXPECT_EQ(listed(), std::set<std::string>{foobar});
}

TEST_F(Stop, APidThatCrunDoesNotGiveIsNeverKilled) {
  const std::string foo = start("foo");
  const pid_t planted = plant();
  // Anyone can write the file: it names a process that is not the container's.
  write_file(kFile, R"([{"name": ")" + foo + R"(", "pid": ")" + std::to_string(planted) +
                        R"(", "package_name": "foo", "owner": "root"}])");
  EXPECT_EQ(stop("foo"), "已停止容器: " + foo + "\n");
  EXPECT_TRUE(process_alive(planted));
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(read_file(kFile), "[]");
}

TEST_F(Stop, RecordsItCannotUseAreSkippedOrReported) {
  const std::string foo1 = start("foo");
  const std::string foo2 = start("foo");
  const std::string pid2 = std::to_string(pid_of(foo2));
  const std::string first = R"({"name": ")" + foo1 +
                            R"(", "pid": "abc", "package_name": "foo", )"
                            R"("owner": "root"})";
  // A text pid with a sign and white space; names without the application's prefix, or with a
  // "/" after it, are passed over.
  const std::string doc =
      "[" + first + R"(, {"name": ")" + foo2 + R"(", "pid": " +)" + pid2 +
      R"( ", "package_name": "foo", "owner": "root"}, {"name": "crun_foobar_x", "pid": "1", )"
      R"("package_name": "foo", "owner": "root"}, {"name": "crun_foo_a/1", "pid": "1", )"
      R"("package_name": "foo", "owner": "root"}, {"name": "x", "package_name": "bar"}])";
  write_file(kFile, doc);
  EXPECT_EQ(stop("foo"), "无效的PID值: abc\n已停止容器: " + foo2 + "\n");
  EXPECT_EQ(listed(), std::set<std::string>{foo1});
  EXPECT_EQ(read_file(kFile),
            "[" + first +
                R"(, {"name": "crun_foobar_x", "pid": "1", "package_name": "foo", )"
                R"("owner": "root"}, {"name": "crun_foo_a/1", "pid": "1", )"
                R"("package_name": "foo", "owner": "root"}, {"name": "x", )"
                R"("package_name": "bar"}])");

  // Every record of foo unusable: the leftover cleanup removes the running one.
  write_file(kFile, "[" + first + R"(, {"name": "a", "pid": true, "package_name": "foo"}])");
  bool result = true;
  EXPECT_EQ(stop("foo", &result),
            "无效的PID值: abc\n无效的PID值: true\n未找到名为 'foo' 的运行实例\n"
            "已清理残留容器: " +
                foo1 + "\n");
  EXPECT_FALSE(result);
}

TEST_F(Stop, FilesItCannotReadStopNothing) {
  const std::string foo = start("foo");
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"no file", [] {}, "未找到容器信息文件，请先运行velm应用\n"},
      {"malformed", [] { write_file(kFile, "[{"); },
       "容器信息文件格式错误: expecting property name: line 1 column 3\n"},
      {"a FIFO", [] { ::mkfifo(kFile.c_str(), 0666); },
       "读取容器信息文件时出错: " + kFile + " is not a regular file: Invalid argument\n"},
      {"not a list", [] { write_file(kFile, R"({"a": 1})"); },
       "停止容器时出错: the file does not hold a list of records\n"},
      {"a record without package name", [] { write_file(kFile, R"([{"name": "x"}])"); },
       "停止容器时出错: 'package_name'\n"},
      {"a null pid", [] { write_file(kFile, R"([{"package_name": "foo", "pid": null}])"); },
       "停止容器时出错: pid null is not a number\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(kFile);
    c.make();
    const std::string before = fs::is_regular_file(kFile) ? read_file(kFile) : "";
    bool result = true;
    EXPECT_EQ(stop("foo", &result), c.out);
    EXPECT_FALSE(result);
    if (fs::is_regular_file(kFile)) {
      EXPECT_EQ(read_file(kFile), before);
    }
  }
  fs::remove(kFile);
  EXPECT_EQ(listed(), std::set<std::string>{foo});
}

// A crun in front of the real one on PATH, for what the real one will not do on request.
class StopWithWrapper : public Stop {
 protected:
  void wrap(const std::string& body) {
    fs::create_directories("/tmp/stop-bin");
    write_file("/tmp/stop-bin/crun", "#!/bin/sh\n" + body + "\nexec /usr/bin/crun \"$@\"\n");
    fs::permissions("/tmp/stop-bin/crun", fs::perms(0755));
    old_path_ = getenv("PATH");
    setenv("PATH", ("/tmp/stop-bin:" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
    Stop::TearDown();
  }
  std::string old_path_;
};

TEST_F(StopWithWrapper, ARecordAddedDuringTheStopSurvives) {
  const std::string foo = start("foo");
  const std::string bar = start("bar");
  write_file(kFile, agent_file({foo}));
  // The agent rewrites the file (by rename) while the containers are being deleted.
  wrap(
      "if [ \"$1\" = delete ] && [ ! -e /tmp/stop-bin/done ]; then touch /tmp/stop-bin/done; "
      "printf '%s' '" +
      agent_file({foo, bar}) + "' >/tmp/.new && mv /tmp/.new " + kFile + "; fi");
  EXPECT_EQ(stop("foo"), "已停止容器: " + foo + "\n");
  EXPECT_EQ(read_file(kFile), agent_file({bar}));
}

TEST_F(StopWithWrapper, AFailedDeleteIsRetriedByKillingFirst) {
  const std::string foo1 = start("foo");
  const std::string foo2 = start("foo");
  // foo1: the first delete fails, the retry succeeds; foo2: every delete fails.
  wrap(
      "echo \"$*\" >>/tmp/stop-bin/calls\n"
      "if [ \"$1\" = delete ] && [ \"$3\" = " +
      foo2 +
      " ]; then printf 'cannot delete\\n' >&2; "
      "exit 1; fi\n"
      "if [ \"$1\" = delete ] && [ \"$3\" = " +
      foo1 +
      " ] && [ ! -e /tmp/stop-bin/once ]; then "
      "touch /tmp/stop-bin/once; printf 'busy\\n' >&2; exit 1; fi");
  write_file(kFile, agent_file());
  const std::string left = agent_file({foo2});
  bool result = false;
  EXPECT_EQ(stop("foo", &result), "尝试强制停止容器: " + foo1 + "\n已强制停止容器: " + foo1 +
                                      "\n尝试强制停止容器: " + foo2 + "\n停止容器失败: " + foo2 +
                                      ", 错误: cannot delete\n\n");
  EXPECT_TRUE(result);
  EXPECT_EQ(read_file(kFile), left);
  const std::string calls = read_file("/tmp/stop-bin/calls");
  EXPECT_NE(calls.find("kill " + foo1 + " KILL\ndelete -f " + foo1 + "\n"), std::string::npos)
      << calls;
  EXPECT_EQ(calls.find("-t"), std::string::npos) << calls;
}

// An instance as velm run records it, before it becomes the crun run that waits for the
// container: the container goes with every process in it, and the crun run ends.
TEST_F(Stop, AnInstanceRecordedAtItsStartEndsWithItsProcesses) {
  const std::string foo = "crun_foo_" + uuid();
  const pid_t runner = containers_->run_attached(foo, "sleep 1000 & exec sleep 1001");
  ASSERT_TRUE(ConfigManager::record_instance(foo, runner, "foo", 0));
  for (int i = 0; i < 300 && !listed().contains(foo); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listed().contains(foo));
  const pid_t first = pid_of(foo);
  pid_t child = 0;
  for (int i = 0; i < 300 && !child; ++i) {
    const auto [st, out] = sh("pgrep -P " + std::to_string(first));
    if (st == 0) child = std::stoi(out);
    if (!child) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(child, 0);

  bool result = false;
  EXPECT_EQ(stop("foo", &result), "已停止容器: " + foo + "\n");
  EXPECT_TRUE(result);
  for (pid_t p : {runner, first, child}) EXPECT_TRUE(process_gone_soon(p)) << p;
  ::waitpid(runner, nullptr, 0);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(read_file(kFile), "[]");
}

// A crun run that waits for its container removes the container's state once the container's
// processes are gone, so a delete can fail on a container that is already stopped.
TEST_F(StopWithWrapper, AContainerGoneDuringItsDeleteIsStopped) {
  const std::string foo = start("foo");
  write_file(kFile, agent_file());
  wrap(
      "if [ \"$1\" = delete ]; then /usr/bin/crun \"$@\" >/dev/null 2>&1; "
      "echo \"cannot open directory '/run/crun/$3'\" >&2; exit 1; fi");
  bool result = false;
  EXPECT_EQ(stop("foo", &result), "已停止容器: " + foo + "\n");
  EXPECT_TRUE(result);
  EXPECT_EQ(read_file(kFile), "[]");
}

}  // namespace
}  // namespace velm::test
