// The records of running instances in the running-container file: a start's own record, which
// records go with it, and the agent's rewrite keeping starts that crun does not list yet.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/json/json.h"
#include "common/process/spawn.h"
#include "common/utils/config_manager.h"
#include "common/utils/path_manager.h"
#include "support/memory_log.h"
#include "support/support.h"

namespace velm::test {
namespace {

const std::string kFile = PathManager::RUNNING_CONTAINERS_FILE;
constexpr unsigned kNobody = 65534;
constexpr unsigned kNoSuchUser = 4242420;

std::string record(const std::string& name, const std::string& pid,
                   const std::string& package = "foo", const std::string& owner = "root") {
  return R"({"name": ")" + name + R"(", "pid": ")" + pid + R"(", "package_name": ")" + package +
         R"(", "owner": ")" + owner + R"("})";
}

// A process that lives until the test ends it, under the program name `comm`.
class Sleeper {
 public:
  explicit Sleeper(const std::string& comm = "sleep") {
    std::string program = "/bin/sleep";
    if (comm != "sleep") {
      program = dir_ / comm;
      fs::copy_file("/bin/sleep", program);
      fs::permissions(program, fs::perms(0755));
    }
    process::SpawnOptions options;
    options.argv = {program, "1000"};
    pid_ = process::spawn(options);
  }
  ~Sleeper() { end(); }
  // Ends and reaps it: its pid then names no process.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string pid() const { return std::to_string(pid_); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "works on the system's file in /tmp";
    fs::remove_all(kFile);
    fs::remove_all(kFile + ".corrupt");
  }
  void TearDown() override {
    if (!in_sandbox()) return;
    fs::remove_all(kFile);
    fs::remove_all(kFile + ".corrupt");
  }
};

TEST_F(Instances, AStartIsRecordedInTheAgentsLayout) {
  Sleeper start;
  // A planted link and its target: replaced, never written through.
  write_file("/tmp/instances-target", "untouched");
  ::chmod("/tmp/instances-target", 0600);
  fs::create_symlink("/tmp/instances-target", kFile);
  EXPECT_TRUE(ConfigManager::record_instance("crun_foo_1", std::stoll(start.pid()), "foo", 0));
  EXPECT_EQ(read_file(kFile), "[" + record("crun_foo_1", start.pid()) + "]");
  EXPECT_EQ(read_file("/tmp/instances-target"), "untouched");
  struct stat st {};
  ASSERT_EQ(::lstat(kFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  fs::remove("/tmp/instances-target");

  // Byte for byte what python3 writes for the same records, owners by name or by uid.
  EXPECT_TRUE(
      ConfigManager::record_instance("crun_中文_2", std::stoll(start.pid()), "中文", kNoSuchUser));
  EXPECT_TRUE(
      ConfigManager::record_instance("crun_bar_3", std::stoll(start.pid()), "bar", kNobody));
  TempDir dir;
  EXPECT_EQ(
      read_file(kFile),
      python(dir,
             "import json, sys\n"
             "p = sys.argv[1]\n"
             "sys.stdout.write(json.dumps([\n"
             " {'name': 'crun_foo_1', 'pid': p, 'package_name': 'foo', 'owner': 'root'},\n"
             " {'name': 'crun_\\u4e2d\\u6587_2', 'pid': p, 'package_name': '\\u4e2d\\u6587',"
             " 'owner': '4242420'},\n"
             " {'name': 'crun_bar_3', 'pid': p, 'package_name': 'bar', 'owner': 'nobody'}]))\n",
             start.pid()));
}

TEST_F(Instances, RecordsOfEndedProcessesGoWithTheNextStart) {
  Sleeper live, ended, start;
  ended.end();
  // Kept: a live process's record, and records that name no process (not ours to judge). Gone:
  // the ended process's record and an earlier record under the start's name.
  const std::string others = record("crun_bar_1", live.pid(), "bar") + ", " +
                             record("crun_foo_odd", "abc") + ", " + R"({"name": "x"})";
  write_file(kFile, "[" + record("crun_foo_old", ended.pid()) + ", " + others + ", " +
                        record("crun_foo_2", live.pid()) + "]");
  EXPECT_TRUE(ConfigManager::record_instance("crun_foo_2", std::stoll(start.pid()), "foo", 0));
  EXPECT_EQ(read_file(kFile), "[" + others + ", " + record("crun_foo_2", start.pid()) + "]");
}

TEST_F(Instances, ContentThatHoldsNoListIsKeptAside) {
  Sleeper start;
  for (const std::string content : {"[{", R"({"a": 1})"}) {
    SCOPED_TRACE(content);
    write_file(kFile, content);
    MemoryLog log;
    EXPECT_TRUE(
        ConfigManager::record_instance("crun_foo_1", std::stoll(start.pid()), "foo", 0, &log));
    EXPECT_EQ(read_file(kFile), "[" + record("crun_foo_1", start.pid()) + "]");
    EXPECT_EQ(read_file(kFile + ".corrupt"), content);
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_NE(log.errors()[0].find("kept it as " + kFile + ".corrupt"), std::string::npos)
        << log.errors()[0];
  }
}

TEST_F(Instances, AFailedRecordIsReportedNotThrown) {
  Sleeper start;
  // A directory at the name cannot be replaced by a file.
  fs::create_directory(kFile);
  write_file(kFile + "/keep", "");
  MemoryLog log;
  EXPECT_FALSE(
      ConfigManager::record_instance("crun_foo_1", std::stoll(start.pid()), "foo", 0, &log));
  EXPECT_EQ(log.errors().size(), 1u);
  EXPECT_TRUE(fs::exists(kFile + "/keep"));
}

// The agent's rewrite from crun list keeps a start that crun does not list yet, as long as its
// process is still the velm (or the crun it became) that recorded it.
TEST_F(Instances, TheAgentsRewriteKeepsStartsInProgress) {
  Sleeper velm("velm"), crun("crun"), other, ended("velm");
  ended.end();
  write_file(kFile, "[" + record("crun_a_1", velm.pid()) + ", " + record("crun_b_1", crun.pid()) +
                        ", " + record("crun_c_1", other.pid()) + ", " +
                        record("crun_d_1", ended.pid()) + ", " + record("crun_e_1", velm.pid()) +
                        "]");
  // crun lists e (under its container's pid) and f.
  const Json listed =
      json_loads("[" + record("crun_e_1", "77") + ", " + record("crun_f_1", "78") + "]");
  ConfigManager::write_running_containers(listed);
  EXPECT_EQ(read_file(kFile), "[" + record("crun_e_1", "77") + ", " + record("crun_f_1", "78") +
                                  ", " + record("crun_a_1", velm.pid()) + ", " +
                                  record("crun_b_1", crun.pid()) + "]");
}

}  // namespace
}  // namespace velm::test
