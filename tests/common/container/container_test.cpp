// The facade in the sandbox: back-end selection, the rule the jobs run with, the assembly of an
// environment and the host etc link.
#include "common/container/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "common/container/bwrap.h"
#include "common/errors/errors.h"
#include "support/env_fixture.h"
#include "support/memory_log.h"

namespace velm::test {
namespace {

using ::testing::ElementsAre;

// A Container keeps a pointer to the log it was given, so the log must outlive it. As a fixture
// member it outlives the objects made in a test body, and each test gets a new one.
class ContainerTest : public EnvFixture {
 protected:
  MemoryLog log;
};

std::vector<std::string> of_level(const MemoryLog& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& [l, m] : log.records()) {
    if (l == level) out.push_back(m);
  }
  return out;
}

TEST_F(ContainerTest, SelectionAndTheBackEndTheJobsRunWith) {
  // Here selected is the back-end that the setting leads to, and runs_with the one that jobs
  // really get. They differ for bwrap, which can be built but gives way to crun, and for "Crun",
  // which matches no name because case counts.
  struct Case {
    std::optional<std::string> velm_json;  // raw text; absent: no file
    bool chroot;
    std::string selected;  // back-end name; "" for none
    std::string type;      // as logged
    std::string runs_with;
    bool usable;  // backend() gives it rather than a registry error
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "bwrap", "bwrap", "crun", true},
      {"", false, "bwrap", "bwrap", "crun", true},
      {"{}", false, "bwrap", "bwrap", "crun", true},
      {R"({"container": ""})", false, "bwrap", "bwrap", "crun", true},
      {R"({"container": "crun"})", false, "crun", "crun", "crun", true},
      {R"({"container": "Crun"})", false, "", "Crun", "crun", false},
      {R"({"container": "docker"})", false, "docker", "docker", "crun", false},
      {R"({"container": "bwrap"})", false, "bwrap", "bwrap", "crun", true},
      {R"({"container": "chroot"})", false, "chroot", "chroot", "chroot", true},
      {R"({"container": "crun"})", true, "chroot", "chroot", "chroot", true},
      {R"({"container": 5})", true, "chroot", "chroot", "chroot", true},  // not read at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.velm_json.value_or("<no velm.json>") + (c.chroot ? " + chroot" : ""));
    set_container_type(std::nullopt);
    if (c.velm_json) write_file(kVelmJson, *c.velm_json);
    log.clear();
    Container job("e7", log, c.chroot, true);
    EXPECT_EQ(job.base, "e7");
    EXPECT_EQ(job.container ? job.container->backend_name() : "", c.selected);
    EXPECT_THAT(log.messages(), ElementsAre("当前生效容器类型: " + c.type));

    // Asked twice on purpose: the count below must still be one warning, so the replacement is
    // chosen and logged only the first time.
    EXPECT_EQ(job.run_backend().backend_name(), c.runs_with);
    EXPECT_EQ(job.run_backend().backend_name(), c.runs_with);
    const bool warned = c.runs_with != c.selected;
    EXPECT_EQ(of_level(log, "WARNING").size(), warned ? 1u : 0u) << "one warning per construction";
    if (warned) {
      EXPECT_EQ(of_level(log, "WARNING")[0], "容器类型 " + c.type + " 不能运行应用，改用 crun");
    }

    // backend() gives what was selected with no replacement. So bwrap comes back here although
    // run_backend() gives crun, while docker ends in an error that is both logged and thrown.
    if (c.usable) {
      EXPECT_EQ(job.backend().backend_name(), c.selected);
      EXPECT_TRUE(of_level(log, "ERROR").empty());
    } else {
      try {
        job.backend();
        ADD_FAILURE() << "no registry error";
      } catch (const VelmError& e) {
        EXPECT_EQ(e.entry(), VelmErrors::CONTAINER_TYPE_ERROR);
      }
      EXPECT_THAT(of_level(log, "ERROR"), ElementsAre("容器类型 " + c.type + " 没有可用的后端"));
    }
  }
}

TEST_F(ContainerTest, AFailedConstructionLeavesTheFieldsAsTheyWere) {
  set_container_type("crun");
  Container job("e7", log);
  const Container* before = job.container.get();
  MemoryLog other;
  // The number is no valid type name, so reading the setting throws. Base, log and back-end must
  // all be untouched then, which is why a second log is passed: it would show a log pointer set
  // too early.
  write_file(kVelmJson, R"({"container": 5})");
  EXPECT_THROW(job.select_container("e8", other), JsonTypeError);
  EXPECT_EQ(job.base, "e7");
  EXPECT_EQ(job.log, &log);
  EXPECT_EQ(job.container.get(), before);

  set_container_type("chroot");
  // The same call with a valid setting changes all three together.
  job.select_container("shadow", other);
  EXPECT_EQ(job.base, "shadow");
  EXPECT_EQ(job.log, &other);
  EXPECT_EQ(job.container->backend_name(), "chroot");
  // The back-end keeps what its own constructor was given.
  EXPECT_EQ(job.container->base, "shadow");
  EXPECT_EQ(job.container->log, &other);
}

TEST_F(ContainerTest, InstanceIdsAndIds) {
  // The fixed 4 is the UUID version, and the [89ab] digit holds the variant: its top two bits are
  // 10, which leaves 8, 9, a and b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string a = Container::get_crun_pid();
  const std::string b = Container::get_crun_pid();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_TRUE(std::regex_match(b, uuid)) << b;
  EXPECT_NE(a, b);

  EXPECT_EQ(Container::get_current_uid(), ::getuid());
  // The password database's group, not the process's own.
  const pid_t child = ::fork();
  if (child == 0) {
    // _exit leaves the child at once, without running the exit handlers it inherited from the test
    // program.
    if (::setgid(4321) != 0) ::_exit(2);
    ::_exit(Container::get_current_gid() == 0 && ::getgid() == 4321 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ContainerTest, AssemblyRecordsAndASecondAssemblyMountsNothingNew) {
  const std::string base = make_base("e7");
  set_container_type("crun");
  Container job("e7", log, false, true);
  // Drops the record of the container type logged by the constructor, so that only the assembly's
  // own records are compared.
  log.clear();
  job.run_backend().create_container(base, "hello");
  const std::vector<std::string> expected = {
      "base_dirs: ['" + base + "/usr', '" + base + "/var', '" + base + "/etc', '" + base +
          "/root']",
      "完成overlay目录创建",
      "完成overlay目录挂载",
      "不支持的base类型: e7",
      "完成宿主机etc符号链接创建",
  };
  EXPECT_EQ(log.messages(), expected);
  EXPECT_TRUE(fs::is_regular_file(merge_of("e7") + "/etc/os-release"));
  EXPECT_EQ(fs::read_symlink(merge_of("e7") + "/bin"), "usr/bin");
  const auto mounted = mounts_below(merge_of("e7"));
  // One overlay each for usr, var, etc and root.
  EXPECT_EQ(mounted.size(), 4u);

  log.clear();
  job.run_backend().create_container(base, "hello");
  EXPECT_EQ(log.messages(), expected);
  // The records are the same as the first time although nothing new is mounted, so only this list
  // shows that no layer was stacked on another.
  EXPECT_EQ(mounts_below(merge_of("e7")), mounted);
}

TEST_F(ContainerTest, HostEtcLink) {
  const std::string env = "/opt/velm-applications/e7u1";
  const std::string source = env + "/merge/etc";
  Bwrap e7u1("e7u1", log);
  e7u1.create_host_etc_symlink(env);
  EXPECT_THAT(log.messages(), ElementsAre("创建目标目录: /opt/velm/e7u1/",
                                          "在宿主机上创建符号链接: /opt/velm/e7u1/ -> " + source));
  EXPECT_EQ(fs::read_symlink("/opt/velm/e7u1/etc"), source);

  // On the second call the directory exists, so its record is missing, but the link is made again
  // and logged again.
  log.clear();
  e7u1.create_host_etc_symlink(env);
  EXPECT_THAT(log.messages(), ElementsAre("在宿主机上创建符号链接: /opt/velm/e7u1/ -> " + source));

  // A real directory in the link's place stays as it is.
  fs::remove("/opt/velm/e7u1/etc");
  write_file("/opt/velm/e7u1/etc/keep", "mine");
  log.clear();
  e7u1.create_host_etc_symlink(env);
  // A failing ln is logged with its own error text and does not throw, so the caller goes on.
  EXPECT_THAT(log.records(),
              ElementsAre(std::pair<std::string, std::string>(
                  "ERROR", "在宿主机上创建符号链接失败: /opt/velm/e7u1/ -> " + source +
                               ": ln: /opt/velm/e7u1/etc: cannot overwrite directory\n")));
  EXPECT_EQ(read_file("/opt/velm/e7u1/etc/keep"), "mine");

  // These names get one record and no link. "Shadow" is among them while "shadow" is accepted
  // below, so case counts here too.
  for (const char* other : {"e7", "Shadow", "u22", "/srv/velm-test-bases/e7"}) {
    log.clear();
    Bwrap(other, log).create_host_etc_symlink(std::string(kApps) + "/" + other);
    EXPECT_THAT(log.messages(), ElementsAre(std::string("不支持的base类型: ") + other));
  }
  EXPECT_FALSE(fs::exists("/opt/velm/e7"));

  // ln that cannot start is logged; a file where the host directory belongs is the caller's.
  Bwrap shadow("shadow", log);
  // Moving ln away makes the start itself fail, which is logged with a different text from an ln
  // that runs and fails. It is put back before the checks, because a failed assertion would leave
  // the sandbox without it.
  ASSERT_EQ(sh("mv /usr/bin/ln /usr/bin/ln.off").first, 0);
  log.clear();
  shadow.create_host_etc_symlink(std::string(kApps) + "/shadow");
  sh("mv /usr/bin/ln.off /usr/bin/ln");
  ASSERT_EQ(log.records().size(), 2u);
  EXPECT_EQ(log.records()[1].first, "ERROR");
  // rfind with position 0 matches only at the start, so this is a prefix test; the reason after
  // the colon is left open.
  EXPECT_EQ(
      log.records()[1].second.rfind("在宿主机上创建符号链接时发生异常: /opt/velm/shadow/ -> " +
                                        std::string(kApps) + "/shadow/merge/etc: ",
                                    0),
      0u)
      << log.records()[1].second;
  // The earlier call made this directory. It must go so that a plain file can take its name and
  // creating the directory fails, which is thrown and not logged as ln's failures are.
  fs::remove_all("/opt/velm/shadow");
  write_file("/opt/velm/shadow", "in the way");
  EXPECT_THROW(shadow.create_host_etc_symlink(std::string(kApps) + "/shadow"),
               fs::filesystem_error);
  fs::remove("/opt/velm/shadow");
}

}  // namespace
}  // namespace velm::test
