// The OCI configuration of one run and the crun line, in the sandbox.
#include "common/container/crun.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "common/cgroup/crun_start.h"
#include "common/process/shell_split.h"
#include "common/text/printed.h"
#include "support/env_fixture.h"
#include "support/memory_log.h"
#include "support/terminal_stdin.h"

namespace velm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A JSON list of names that Crun loads into white_list. For a caller who is not root, a name found
// here switches the container's terminal off; root keeps its terminal under the same name.
constexpr const char* kRunList = "/etc/velm/whitelist/run";
// The uid and the gid differ on purpose: a build that swapped the two, or used one for both, fails
// the checks on mappings and user.
constexpr uid_t kUser = 4711;
constexpr gid_t kGroup = 4712;

// The top-level members in the order written. Comparing against the whole list catches an extra
// member, such as hooks or annotations, as well as a missing or moved one.
const std::vector<std::string> kSeven = {"domainname", "hostname", "linux", "mounts",
                                         "ociVersion", "process",  "root"};

// Keeps the document's own order, so comparing the result with a list checks order too: the linux
// object is expected with rootfsPropagation before gidMappings, which sorting would turn round.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Gives the tests a small bundle with just usr and etc, a second user, and readers for the
// configuration that a build leaves. Root's configuration is read through the descriptor path that
// Crun reports, in the process that built it; another user's build runs in a forked child and is
// read back from the bundle's config.json.
class CrunConfig : public EnvFixture {
 protected:
  const std::string bundle = "/srv/velm-bundle";
  // The bundle's own file is the one that anything inside the environment can write; root's
  // configuration lies outside it.
  const std::string in_bundle = bundle + "/config.json";
  MemoryLog log;

  void SetUp() override {
    EnvFixture::SetUp();
    // A skip in the base's SetUp returns from that function alone, so without this check a skipped
    // test would still create directories and append to /etc/passwd.
    if (IsSkipped()) return;
    fs::create_directories(bundle + "/usr");
    fs::create_directories(bundle + "/etc");
    // The account is added once and stays for later tests, as TearDown does not take it out; the
    // lookup prevents a second line for the same uid.
    if (!sh("getent passwd " + std::to_string(kUser)).second.empty()) return;
    std::ofstream(("/etc/passwd"), std::ios::app)
        << "velm-test:x:" << kUser << ":" << kGroup << "::/:/bin/sh\n";
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp as well, so the removals need their own guard to leave a
    // machine outside the sandbox untouched.
    if (in_sandbox())
      fs::remove_all(bundle), fs::remove(kRunList), fs::remove_all(Crun::CONFIG_DIR);
    EnvFixture::TearDown();
  }

  // A path under /proc/self/fd names a descriptor of the process that reads it, so a configuration
  // built in a forked child cannot be read here through the child's path.
  Json document(const std::string& path) { return json_loads(read_file(path)); }
  // Root's configuration of the last build of `crun`.
  Json document(const Crun& crun) { return document(crun.config_path(bundle)); }

  // The configuration of a run of the bundle built by the test user in a forked child.
  void build_as_user(const ExecOptions& options) {
    // Giving up root cannot be undone in this process, which later tests need as root, hence the
    // child. It leaves through _exit on each path, so neither the test runner's exit handlers nor
    // the fixture's clean-up run twice.
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first: once the uid is no longer 0, setgid to a foreign group is refused.
      // Exit code 2 stands for this step, 3 for an exception from the build.
      if (::setgid(kGroup) != 0 || ::setuid(kUser) != 0) ::_exit(2);
      try {
        MemoryLog child_log;
        Crun(std::string("e7"), child_log).build_config_json(bundle, "true", options);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The printed value is the raw wait status, with the exit code in the second byte: a failed
    // change of user shows as 512 (2 * 256), a build that threw as 768. The assertion returns from
    // this helper alone; the calling test goes on.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
};

TEST_F(CrunConfig, ANewDocumentIsWhatPythonWouldWrite) {
  const mode_t old_umask = ::umask(077);
  setenv("HOME", "/home/velm-test", 1);
  Crun crun("e7", log);
  // Drops whatever the constructor logged, so that messages[0] further down is the build's first
  // record.
  log.clear();
  {
    const TerminalStdin terminal;  // root at a terminal
    crun.build_config_json(bundle, "echo 'hi there'");
  }
  ::umask(old_umask);

  const std::string config = crun.config_path(bundle);
  const std::string bytes = read_file(config);
  EXPECT_TRUE(config.starts_with("/proc/self/fd/")) << config;
  EXPECT_FALSE(fs::exists(in_bundle));
  // An unnamed file of root's directory, read-only to the runs: nothing is left to remove, and
  // no run can reach another's.
  EXPECT_TRUE(fs::is_empty(Crun::CONFIG_DIR));
  // The prefix is 14 characters long, so "/proc/self/fd/9" yields 9, the descriptor that the
  // following checks inspect directly.
  const int fd = std::stoi(config.substr(std::string("/proc/self/fd/").size()));
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  TempDir dir;
  // Python loads the document and writes it again with an indent of 4, and the bytes must match
  // exactly. The path resolves to Python's own descriptor table, so this also needs the descriptor
  // to be inherited across exec under the same number.
  EXPECT_EQ(python(dir, R"(import json, sys
sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), indent=4))
)",
                   config),
            bytes);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);

  const Json doc = json_loads(bytes);
  EXPECT_EQ(keys_of(doc), kSeven);
  EXPECT_EQ(doc["domainname"], "velm");
  EXPECT_EQ(doc["hostname"], "velm");
  EXPECT_EQ(doc["ociVersion"], "1.0.1");
  EXPECT_EQ(doc["root"], Json({{"path", bundle}, {"readonly", false}}));

  const Json& linux = doc["linux"];
  EXPECT_EQ(keys_of(linux), (std::vector<std::string>{"capabilities", "rootfsPropagation",
                                                      "gidMappings", "uidMappings", "namespaces"}));
  std::vector<std::string> left_out;
  // Which capabilities are held depends on the bounding set of the machine, so the expectation is
  // computed rather than written out. left_out decides further down whether one more log record is
  // expected.
  const auto held = bounded_capabilities(crun.capabilities, &left_out);
  EXPECT_EQ(crun.capabilities.size(), 19u);
  EXPECT_EQ(crun.capabilities[3], "CAP_FSETID");
  EXPECT_EQ(crun.capabilities[4], "CAP_FOWNER");
  EXPECT_EQ(linux["capabilities"], Json(held));
  EXPECT_EQ(linux["rootfsPropagation"], "shared");
  // Ids 0 to 65535 map onto themselves, so root in the container has the host's uid 0. Both maps
  // hold this single row.
  const Json root_map = {{"containerID", 0}, {"hostID", 0}, {"size", 65536}};
  EXPECT_EQ(linux["gidMappings"], Json::array({root_map}));
  EXPECT_EQ(linux["uidMappings"], Json::array({root_map}));
  EXPECT_EQ(linux["namespaces"], Json::parse(R"([{"type": "mount"}, {"type": "uts"}])"));

  const Json& mounts = doc["mounts"];
  // Guards the indexing below. Only the first three rows are pinned: usr and etc, which SetUp put
  // in the bundle, come before the shared rows, and the number of those is left open.
  ASSERT_GE(mounts.size(), 3u);
  EXPECT_EQ(mounts[0], Json({{"destination", "/usr"},
                             {"options", {"rw", "rbind", "rprivate"}},
                             {"source", bundle + "/usr"},
                             {"type", "bind"}}));
  EXPECT_EQ(mounts[1]["destination"], "/etc");
  EXPECT_EQ(mounts[2]["destination"], "/tmp");  // the first shared row

  const Json& process = doc["process"];
  EXPECT_EQ(keys_of(process), (std::vector<std::string>{"args", "capabilities", "cwd", "env",
                                                        "user", "noNewPrivileges", "terminal"}));
  EXPECT_EQ(process["args"], Json({"/bin/bash", "-c", "echo 'hi there'"}));
  EXPECT_EQ(keys_of(process["capabilities"]),
            (std::vector<std::string>{"ambient", "bounding", "effective", "permitted"}));
  for (const auto& [set, caps] : process["capabilities"].items())
    EXPECT_EQ(caps, Json(held)) << set;
  EXPECT_EQ(process["cwd"], "/home/velm-test");
  const Json& env = process["env"];
  // The package path has to be the last entry as well as the only one of its name: the log check
  // below gets the logged list by cutting off the final element.
  EXPECT_EQ(env.back(), "VELM_PACKAGE_PATH=" + bundle);
  int package_paths = 0;
  for (const auto& e : env) package_paths += e.get<std::string>().starts_with("VELM_PACKAGE_PATH=");
  EXPECT_EQ(package_paths, 1);
  EXPECT_EQ(process["user"], Json({{"uid", 0}, {"gid", 0}}));
  EXPECT_EQ(process["noNewPrivileges"], false);
  EXPECT_EQ(process["terminal"], true);

  // The records, in order; the logged variables lack the package path.
  std::vector<std::string> prefixes = {
      "crun capabilities : ", "crun gidMappings : ", "crun uidMappings : ",
      "crun namespaces : ",   "crun mounts : ",      "crun args : ",
      "crun cwd : ",          "crun env : ",         "crun user : "};
  std::vector<std::string> messages = log.messages();
  // A capability outside the bounding set adds one record at index 1. Taking it out turns ten
  // records into nine, so the fixed prefixes and indexes below fit both kinds of machine.
  if (!left_out.empty()) {
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[1], "crun capabilities 不在边界集中，已略去 : " + text::printed(left_out));
    messages.erase(messages.begin() + 1);
  }
  ASSERT_EQ(messages.size(), prefixes.size());
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    EXPECT_TRUE(messages[i].starts_with(prefixes[i])) << messages[i];
  }
  EXPECT_EQ(messages[0], "crun capabilities : " + text::printed(Json(held)));
  EXPECT_EQ(messages[2], "crun uidMappings : [{'containerID': 0, 'hostID': 0, 'size': 65536}]");
  EXPECT_EQ(messages[3], "crun namespaces : [{'type': 'mount'}, {'type': 'uts'}]");
  // Records print values as Python would: a text holding single quotes is put in double quotes,
  // the others in single ones.
  EXPECT_EQ(messages[5], "crun args : ['/bin/bash', '-c', \"echo 'hi there'\"]");
  EXPECT_EQ(messages[6], "crun cwd : /home/velm-test");
  // Works on a copy, because env refers into doc. Everything but the trailing package path must
  // appear in the record, in the same order.
  Json logged_env = env;
  logged_env.erase(logged_env.size() - 1);
  EXPECT_EQ(messages[7], "crun env : " + text::printed(logged_env));
  EXPECT_EQ(messages[8], "crun user : {'uid': 0, 'gid': 0}");

  // HOME is read at each build, not kept from the constructor: the same object falls back to /root
  // when the variable is unset and also when it is empty.
  unsetenv("HOME");
  crun.build_config_json(bundle, "true");
  EXPECT_EQ(document(crun)["process"]["cwd"], "/root");
  setenv("HOME", "", 1);
  crun.build_config_json(bundle, "true");
  EXPECT_EQ(document(crun)["process"]["cwd"], "/root");
  setenv("HOME", "/root", 1);
}

// What a root process of the environment leaves in the bundle, a trusted-looking file included,
// never reaches root's configuration: only the build's members do.
TEST_F(CrunConfig, NothingPlantedInTheBundleReachesTheConfiguration) {
  Crun crun("e7", log);
  const std::string planted = R"({"hostname": "old", "hooks": {"prestart": [{"path": "/x"}]},
    "annotations": {"run.oci.hooks.stdout": "/etc/x"}})";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"root's own, 0644", [&] { write_file(in_bundle, planted); }},
      {"writable by others",
       [&] {
         write_file(in_bundle, planted);
         fs::permissions(in_bundle, fs::perms(0666));
       }},
      {"a link to a trusted file",
       [&] {
         write_file("/srv/velm-trusted.json", planted);
         fs::create_symlink("/srv/velm-trusted.json", in_bundle);
       }},
      {"an earlier configuration with members added",
       [&] {
         // Takes a genuine configuration, adds hooks and writes it back through the descriptor's
         // path. The next build on the same object must start from nothing rather than extend this
         // document.
         crun.build_config_json(bundle, "true");
         Json doc = document(crun);
         doc["hooks"] = Json::parse(planted)["hooks"];
         write_file(crun.config_path(bundle), json_dumps(doc));
       }},
      {"broken", [&] { write_file(in_bundle, "{\"hostname\": "); }},
      {"nothing", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target, so the file behind the link is still there for the
    // comparison after the loop.
    fs::remove(in_bundle);
    c.plant();
    // The check follows links, so the link case compares the target's content. When nothing lies
    // in the bundle the text stays empty and the comparison below is skipped.
    const std::string before = fs::is_regular_file(in_bundle) ? read_file(in_bundle) : "";
    crun.build_config_json(bundle, "true");
    const Json doc = document(crun);
    EXPECT_EQ(keys_of(doc), kSeven);
    EXPECT_EQ(doc["hostname"], "velm");
    struct stat st {};
    // stat follows the /proc link to the file behind it, so type, mode and owner are those of the
    // configuration and not of the link.
    ASSERT_EQ(::stat(crun.config_path(bundle).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    // The bundle's file is the environment's business: read by nobody, left as it was.
    if (!before.empty()) {
      EXPECT_EQ(read_file(in_bundle), before);
    }
  }
  EXPECT_EQ(read_file("/srv/velm-trusted.json"), planted);

  // A directory of the configurations that others could write, or a link there, is refused.
  for (const char* how : {"others may write", "a link"}) {
    SCOPED_TRACE(how);
    // On a link this removes just the link. Each round thus starts without the directory and sets
    // up its own state.
    fs::remove_all(Crun::CONFIG_DIR);
    if (std::string(how) == "a link") {
      fs::create_directories("/srv/velm-elsewhere");
      fs::create_symlink("/srv/velm-elsewhere", Crun::CONFIG_DIR);
    } else {
      fs::create_directories(Crun::CONFIG_DIR);
      fs::permissions(Crun::CONFIG_DIR, fs::perms(0777));
    }
    EXPECT_THROW(crun.build_config_json(bundle, "true"), std::system_error);
    // In the first round the other directory does not exist yet; in the second it must still be
    // empty, which shows that the refusal came before anything was written through the link.
    EXPECT_TRUE(!fs::exists("/srv/velm-elsewhere") || fs::is_empty("/srv/velm-elsewhere"));
  }
  fs::remove_all(Crun::CONFIG_DIR);
  fs::remove_all("/srv/velm-elsewhere");
  fs::remove("/srv/velm-trusted.json");

  // Another user runs crun as itself from the bundle's file: the build's members alone there too.
  write_file(in_bundle, planted);
  // The build runs as this user and leaves its configuration in the bundle, so both the directory
  // and the planted file are handed over first.
  ASSERT_EQ(::chown(bundle.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(::chown(in_bundle.c_str(), kUser, kGroup), 0);
  build_as_user({});
  EXPECT_EQ(keys_of(document(in_bundle)), kSeven);
}

// uid, gid and terminal for root and, in a forked child, for another user; a caller without a
// terminal on stdin (cron, a pipe) never gets one in the container.
TEST_F(CrunConfig, MappingsAndTheTerminalFollowTheCaller) {
  write_file(kRunList, R"(["quiet-app"])");
  struct Case {
    bool as_user;
    std::optional<std::string> name;
    bool cups;
    bool caller_terminal;
    int size;
    bool terminal;
  };
  // The terminal is granted when the caller has one, the run is not for CUPS, and the caller is
  // not a user whose name is on the run list. Names match by case: for the user, "quiet-app" gives
  // false and "Quiet-app" true.
  const std::vector<Case> cases = {
      {false, "quiet-app", false, true, 65536, true},
      {false, "other", false, true, 65536, true},
      {false, "other", false, false, 65536, false},
      {false, "quiet-app", true, true, 65536, false},
      {true, "quiet-app", false, true, 1, false},
      {true, "Quiet-app", false, true, 1, true},
      {true, "other", false, true, 1, true},
      {true, "other", false, false, 1, false},
      {true, std::nullopt, false, true, 1, true},
  };
  ASSERT_EQ(::chown(bundle.c_str(), kUser, kGroup), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>") + (c.as_user ? " as a user" : " as root") +
                 (c.cups ? ", CUPS" : "") + (c.caller_terminal ? "" : ", stdin /dev/null"));
    // Set before the fork, so the child that builds as the user inherits the same stdin.
    const TerminalStdin stdin_state(c.caller_terminal);
    const std::string cups_file = "/tmp/velm-test-cups.json";
    if (c.cups) fs::remove(cups_file);
    const ExecOptions options{
        .install = true,
        .white_container_name = c.name,
        .crun_config = c.cups ? std::optional<std::string>("velm-test-cups.json") : std::nullopt};
    // A CUPS case is rebuilt without install, because an install with a crun_config takes the
    // ordinary form of the run; the other cases keep install set.
    const ExecOptions run =
        c.cups ? ExecOptions{.white_container_name = c.name, .crun_config = options.crun_config}
               : options;
    Crun crun("e7", log);
    if (c.as_user) {
      build_as_user(run);
    } else {
      crun.build_config_json(bundle, "true", run);
    }
    const Json doc =
        document(c.as_user ? (c.cups ? cups_file : in_bundle) : crun.config_path(bundle));
    const uid_t uid = c.as_user ? kUser : 0;
    const gid_t gid = c.as_user ? kGroup : 0;
    // A user maps a single id onto itself, 4711 to 4711 with size 1, while root maps 0 with size
    // 65536.
    EXPECT_EQ(doc["linux"]["uidMappings"],
              Json::array({{{"containerID", uid}, {"hostID", uid}, {"size", c.size}}}));
    EXPECT_EQ(doc["linux"]["gidMappings"],
              Json::array({{{"containerID", gid}, {"hostID", gid}, {"size", c.size}}}));
    EXPECT_EQ(doc["process"]["user"], Json({{"uid", uid}, {"gid", gid}}));
    EXPECT_EQ(doc["process"]["terminal"], c.terminal);
  }

  // A run list that is not a list of texts counts as empty.
  for (const char* list : {R"(["quiet-app", 1])", R"({"quiet-app": true})", "not json"}) {
    write_file(kRunList, list);
    // The list is read by the constructor, so the object has to be made after the change of user.
    // The child reports an empty list as exit code 0 and anything else as 1.
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(kGroup) != 0 || ::setuid(kUser) != 0) ::_exit(2);
      MemoryLog child_log;
      Crun crun("e7", child_log);
      ::_exit(crun.white_list.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << list;
  }
}

// The run agent's start for a caller who is not root: root writes the configuration, yet the
// program is the caller with no capability at all, whatever root's run would hold; its argument
// vector stands as given (no shell) and the caller's variables win over the environment's.
TEST_F(CrunConfig, AnAgentRunForAUserIsThatUserWithNothingMore) {
  write_file(kRunList, R"(["quiet-app"])");
  // Gives the agent's environment a HOME that differs from the caller's, so the last check can
  // tell a replaced variable from one listed twice.
  setenv("HOME", "/root", 1);
  struct Case {
    std::string name;
    bool cups;
    bool user_terminal;
    bool agent_terminal;
    bool terminal;
  };
  // In each row the agent's stdin is the opposite of the caller's. A build that looked at the
  // agent's own stdin would get the first two rows wrong.
  const std::vector<Case> cases = {
      {"app", false, true, false, true},         // the caller's terminal, not the agent's
      {"app", false, false, true, false},        // a caller on a pipe, the agent on a terminal
      {"quiet-app", false, true, false, false},  // the run list
      {"app", true, true, false, false},         // CUPS never
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.cups ? ", CUPS" : "") +
                 (c.user_terminal ? ", caller at a terminal" : ""));
    const TerminalStdin agent_stdin(c.agent_terminal);
    // The arguments contain a blank and "$(id)", which a shell would split or expand; they must
    // come out unchanged. The groups 24 and 44 are expected as additionalGids.
    RunUser user{.uid = kUser,
                 .gid = kGroup,
                 .groups = {24, 44},
                 .cwd = "/home/velm-test",
                 .args = {"/usr/bin/prog", "a b", "$(id)"},
                 .env = {{"DISPLAY", ":7"}, {"HOME", "/home/velm-test"}},
                 .terminal = c.user_terminal};
    Crun crun("e7", log);
    crun.build_config_json(
        bundle, "true",
        ExecOptions{.white_container_name = c.name,
                    .crun_config =
                        c.cups ? std::optional<std::string>("velm-test-cups.json") : std::nullopt,
                    .run_as = user});
    const Json process = document(crun)["process"];
    EXPECT_EQ(process["args"], Json({"/usr/bin/prog", "a b", "$(id)"}));
    EXPECT_EQ(process["user"],
              Json({{"uid", kUser}, {"gid", kGroup}, {"additionalGids", {24, 44}}}));
    const Json none = Json::array();
    // The four sets must be present and empty, not left out.
    EXPECT_EQ(
        process["capabilities"],
        Json({{"ambient", none}, {"bounding", none}, {"effective", none}, {"permitted", none}}));
    EXPECT_EQ(process["noNewPrivileges"], true);
    EXPECT_EQ(process["cwd"], "/home/velm-test");
    EXPECT_EQ(process["terminal"], c.terminal);
    const auto env = process["env"].get<std::vector<std::string>>();
    EXPECT_THAT(env, testing::Contains("DISPLAY=:7"));
    EXPECT_THAT(env, testing::Contains("HOME=/home/velm-test"));
    EXPECT_THAT(env, testing::Not(testing::Contains("HOME=/root")));
  }
}

TEST_F(CrunConfig, APidNamespaceOnlyForInstallsOfOrdinaryApplications) {
  const Json two = Json::parse(R"([{"type": "mount"}, {"type": "uts"}])");
  const Json three = Json::parse(R"([{"type": "mount"}, {"type": "uts"}, {"type": "pid"}])");
  struct Case {
    std::optional<std::string> vpn;  // velm.json's client id
    bool install;
    std::optional<std::string> name;
    Json namespaces;
  };
  // The third namespace needs an install, and a name that is neither "sdm" nor the client id in
  // velm.json. A missing name counts as ordinary, and "Sdm" is not "sdm". The same
  // "com.example.vpn" gives three namespaces without the file and two with it.
  const std::vector<Case> cases = {
      {std::nullopt, false, "hello", two},
      {std::nullopt, false, "sdm", two},
      {std::nullopt, true, std::nullopt, three},
      {std::nullopt, true, "hello", three},
      {std::nullopt, true, "sdm", two},
      {std::nullopt, true, "Sdm", three},
      {std::nullopt, true, "com.example.vpn", three},
      {"com.example.vpn", true, "com.example.vpn", two},
      {"com.example.vpn", true, "hello", three},
      {"com.example.vpn", false, "com.example.vpn", two},
  };
  Crun crun("e7", log);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vpn.value_or("-") + " " + std::to_string(c.install) + " " +
                 c.name.value_or("<none>"));
    // Clears the previous row's client id. One Crun made before the loop serves every row, so the
    // file has to be read at each call.
    fs::remove(kVelmJson);
    if (c.vpn) write_file(kVelmJson, json_dumps(Json{{"vpn-client-id", *c.vpn}}));
    EXPECT_EQ(crun.build_namespaces(c.install, c.name), c.namespaces);
  }
}

TEST_F(CrunConfig, CommandLines) {
  Crun crun("e7", log);
  // The group captures the 36 characters that end the container's name, so two lines can be
  // compared by this part alone.
  const std::regex plain("^" + CrunStart::host().program +
                         " run --bundle /srv/velm-bundle -f /proc/self/fd/[0-9]+ "
                         "crun_hello_([0-9a-f-]{36})$");
  const std::string first =
      crun.exec(bundle, "true", {.install = true, .white_container_name = "hello"});
  const std::string second =
      crun.exec(bundle, "true", {.install = true, .white_container_name = "hello"});
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(first, m1, plain)) << first;
  ASSERT_TRUE(std::regex_match(second, m2, plain)) << second;
  // Two runs of the same application get different container names, although bundle, command and
  // options are equal.
  EXPECT_NE(m1[1], m2[1]);
  EXPECT_EQ(document(crun)["linux"]["namespaces"].size(), 3u);

  // Without a name the container's name carries "None". The line is made before the pattern,
  // because config_path then gives the path of this very build.
  const std::string plain_line = crun.exec(bundle, "true");
  EXPECT_TRUE(std::regex_match(
      plain_line,
      std::regex("^" + CrunStart::host().program + " run --bundle /srv/velm-bundle -f " +
                 crun.config_path(bundle) + " crun_None_[0-9a-f-]{36}$")))
      << plain_line;

  // A bundle with a blank is one word to the shell.
  const std::string spaced = "/srv/velm bundle";
  fs::create_directories(spaced);
  const auto words = process::shell_split(crun.exec(spaced, "true"));
  // Program, run, --bundle, the bundle, -f, the configuration and the container's name make seven
  // words; an unquoted blank would make eight and shift the indexes below.
  ASSERT_EQ(words.size(), 7u);
  EXPECT_EQ(words[3], spaced);
  EXPECT_EQ(words[5], crun.config_path(spaced));
  EXPECT_EQ(document(crun)["root"]["path"], spaced);
  fs::remove_all(spaced);

  // No bundle, no line.
  EXPECT_THROW(crun.exec("/srv/velm-no-bundle", "true"), std::system_error);

  // Two builds for two names: nothing carried over.
  crun.exec(bundle, "true", {.install = true, .white_container_name = "sdm"});
  const Json a = document(crun);
  crun.exec(bundle, "true", {.install = true, .white_container_name = "hello"});
  const Json b = document(crun);
  // Equal sizes show that mounts and variables start afresh in each build instead of piling up on
  // the object; just the namespaces differ, two for "sdm" and three for "hello".
  EXPECT_EQ(a["mounts"].size(), b["mounts"].size());
  EXPECT_EQ(a["process"]["env"].size(), b["process"]["env"].size());
  EXPECT_EQ(a["linux"]["namespaces"].size(), 2u);
  EXPECT_EQ(b["linux"]["namespaces"].size(), 3u);
}

// Root's CUPS run reads an unnamed file of its own, above the descriptors 3 to 6 that the
// program receives: nothing planted at a name is written through, and a caller that had those
// descriptors closed does not hand the configuration to the program.
TEST_F(CrunConfig, TheCupsRunHasAPrivateFileOfItsOwn) {
  write_file(in_bundle, "{\"untouched\": true}");
  write_file("/srv/velm-victim", "secret\n");
  const std::string name = "velm-cups-test.json";
  const std::string named = std::string(Crun::CONFIG_DIR) + "/" + name;
  fs::create_directories(Crun::CONFIG_DIR);
  fs::remove_all(named);
  // A build that opened the configuration by this name would follow the link and overwrite the
  // target, which the checks after the block would show.
  fs::create_symlink("/srv/velm-victim", named);
  const std::regex form("^" + CrunStart::host().program +
                        " run --bundle /srv/velm-bundle -f /proc/self/fd/([0-9]+) --preserve-fds=4 "
                        "crun_None_[0-9a-f-]{36}$");
  {
    Crun crun("e7", log);
    const std::string line = crun.exec(bundle, "cat", {.crun_config = name});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    // --preserve-fds=4 passes on the four descriptors after stderr, 3 to 6, so the configuration's
    // number has to be 7 or higher to stay out of the program.
    EXPECT_GT(std::stoi(m[1]), 6);
    const Json doc = document(crun);
    EXPECT_EQ(keys_of(doc), kSeven);
    EXPECT_EQ(doc["root"]["path"], bundle);
    EXPECT_EQ(doc["process"]["terminal"], false);
  }
  EXPECT_TRUE(fs::is_symlink(named));
  EXPECT_EQ(read_file("/srv/velm-victim"), "secret\n");
  EXPECT_EQ(read_file(in_bundle), "{\"untouched\": true}");

  const pid_t child = ::fork();
  if (child == 0) {
    // A new descriptor takes the lowest free number, which is 3 after this loop, so the build has
    // to move its file above 6 by itself. Closing them in a child leaves the test process's own
    // descriptors alone.
    for (int fd = 3; fd <= 6; ++fd) ::close(fd);
    try {
      MemoryLog child_log;
      Crun crun("e7", child_log);
      std::smatch m;
      const std::string line = crun.exec(bundle, "cat", {.crun_config = name});
      const bool above = std::regex_match(line, m, form) && std::stoi(m[1]) > 6;
      // Has to be checked inside the child, where the path still leads to the file; the result
      // goes back as the exit code, with 2 for an exception.
      const bool readable = keys_of(json_loads(read_file(crun.config_path(bundle)))) == kSeven;
      ::_exit(above && readable ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // An install runs from the bundle's configuration, so that is where its configuration goes.
  Crun crun("e7", log);
  const std::string install_line = crun.exec(bundle, "cat", {.install = true, .crun_config = name});
  EXPECT_THAT(install_line, HasSubstr(" -f " + crun.config_path(bundle) + " "));
  EXPECT_THAT(install_line, ::testing::Not(HasSubstr("--preserve-fds")));
  EXPECT_EQ(keys_of(document(crun)), kSeven);

  // The name must be one plain file name: a path with a separator, an empty text and the two dot
  // names are each refused with invalid_argument.
  for (const char* bad : {"../etc/x", "", ".", ".."}) {
    EXPECT_THROW(crun.exec(bundle, "cat", {.crun_config = bad}), std::invalid_argument) << bad;
  }
  fs::remove(named);
}

}  // namespace
}  // namespace velm::test
