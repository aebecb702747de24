// The run agent end to end: an agent process on a private system bus with the shipped policy,
// Debian's polkitd, the login-manager stand-in, real pseudo-terminals, pipes and /bin/sh, and a
// stand-in front end at /usr/bin/velm.
#include "bus/velmagent/velm_agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <regex>
#include <thread>

#include "agent_fixture.h"
#include "common/cgroup/crun_start.h"
#include "common/fs/fd.h"
#include "common/fs/mount_point.h"
#include "common/json/json.h"
#include "common/process/child.h"
#include "common/process/run.h"
#include "common/utils/config_manager.h"
#include "common/utils/path_manager.h"
#include "support/crun_containers.h"
#include "support/login1_standin.h"
#include "support/support.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using dbus::Value;
using nlohmann::json;
using test::AgentClient;
using test::AgentProcess;
using test::AgentSignal;
using test::Login1StandIn;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

constexpr const char* kUser = "velmhome";
const std::string kHome = std::string("/home/") + kUser;
const std::string kDenied = dbus::ERROR_ACCESS_DENIED;
// SetUp removes this file, so a list left by an earlier test cannot satisfy a check.
constexpr const char* kRunningFile = "/tmp/velm-running-containers.json";

// The line break is cut off so that the uid can stand inside an expected log record.
std::string uid_of(const std::string& user) {
  const auto out = process::run({"id", "-u", user}).output;
  return out.substr(0, out.find('\n'));
}

// The uid 4242 is a fixed number, not looked up in the user database. EachRunsLogIsItsCallersOwn
// expects files owned by the ids that id reports for the name, so ownership must not come from
// this field.
json active(const std::string& name) {
  return {{"users", {{{"uid", 4242}, {"name", name}, {"state", "active"}}}}};
}

// Errors are dropped, so a missing path is fine. remove_all does not follow links: a link planted
// at .velm goes, and the directory it points to stays with its contents.
void remove_path(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// /home/<user>, the user's own, as useradd -m would leave it.
void make_home(const std::string& user) {
  const fs::path home = "/home/" + user;
  fs::create_directories(home);
  // The bare colon after the user also sets the user's login group, the one ids_of() reads. The
  // user must exist by now. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(process::run({"chown", user + ":", home.string()}).status, 0);
  fs::permissions(home, fs::perms(0755));
}

// lstat looks at the path itself, so a link shows its own owner and not its target's. "missing"
// can never equal a "uid:gid" text, so an absent file fails the comparison with a readable
// message.
std::string owner_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

// Gives the same "uid:gid" form as owner_of(), so that the two can be compared as text.
std::string ids_of(const std::string& user) {
  const auto gid = process::run({"id", "-g", user}).output;
  return uid_of(user) + ":" + gid.substr(0, gid.find('\n'));
}

// A stand-in crun on the agent's PATH: prints /tmp/crun-output, exits with /tmp/crun-status,
// and counts its runs in /tmp/crun-runs.
void write_crun(const std::string& output, int status) {
  fs::create_directories("/tmp/velm-bin");
  write_file("/tmp/crun-output", output);
  write_file("/tmp/crun-status", std::to_string(status));
  // The script reads its output and status from files at each run, so a test can change what crun
  // says while the agent is running. Passing the text through cat also keeps quotes, percent signs
  // and backslashes in it as they are.
  write_file("/tmp/velm-bin/crun",
             "#!/bin/sh\necho run >> /tmp/crun-runs\ncat /tmp/crun-output\n"
             "exit $(cat /tmp/crun-status)\n");
  fs::permissions("/tmp/velm-bin/crun", fs::perms::owner_all);
}

std::size_t crun_runs() {
  std::error_code ec;
  // The script creates the file at its first run and SetUp removes it, so a missing file means no
  // run yet. After that each run adds one line.
  if (!fs::exists("/tmp/crun-runs", ec)) return 0;
  const std::string runs = read_file("/tmp/crun-runs");
  return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
}

class Agent : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::install_agent_files();
    process::run({"groupadd", "velmtest"});
    // velmin belongs to the group that the rule below grants, velmout does not. With -M no home is
    // made, so /home/velmin exists only after make_home(), which the rows about a user without a
    // home depend on. Exit statuses are ignored, so names that exist already do no harm.
    process::run({"useradd", "-M", "-N", "-G", "velmtest", "velmin"});
    process::run({"useradd", "-M", "-N", "velmout"});
    process::run({"useradd", "-M", "-N", kUser});
    fs::create_directories("/etc/polkit-1/rules.d");
    // The rule says yes to velmtest for every action with this prefix and returns nothing for
    // others, which leaves their answer to the remaining rules and the defaults of the actions.
    write_file("/etc/polkit-1/rules.d/50-velm-test.rules",
               "polkit.addRule(function(action, subject) {\n"
               "  if (action.id.indexOf(\"com.orvet.velmAgent.\") == 0 &&\n"
               "      subject.isInGroup(\"velmtest\"))\n"
               "    return polkit.Result.YES;\n"
               "});\n");
    // The agent finds the stand-in crun first.
    const char* path = getenv("PATH");
    // A process takes its environment over when it starts, so this has to be set before the first
    // AgentProcess. The fallback keeps a null pointer out of the string when PATH is unset.
    setenv("PATH", (std::string("/tmp/velm-bin:") + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  void SetUp() override {
    for (const char* p : {"/tmp/velm-calls", "/tmp/crun-runs", kRunningFile}) remove_path(p);
    remove_path(kHome);
    make_home(kUser);
    // A list with just the header line gives an empty container list. Tests that need rows or a
    // failing crun call write_crun() again.
    write_crun("NAME PID STATUS BUNDLE CREATED OWNER\n", 0);
    test::write_front_end("exit 0");
    fs::create_directories("/opt/velm-applications/config");
    // These two records supply the names that a granted user's "velm run" may use in WhoMayCall:
    // "e7" from the release file and "demo" from the install file. "nosuch" is in neither.
    write_file(PathManager::RELEASE_JSON, R"({"e7": "/opt/velm-applications/e7"})");
    write_file(PathManager::INSTALL_JSON,
               "{\n    \"demo\": {\n        \"version\": \"1.0\",\n        \"base_env\": \"e7\"\n"
               "    }\n}");
    test::PrivateBusOptions options;
    options.system = true;
    bus_ = std::make_unique<test::PrivateBus>(options);
  }
  // The agent and clients are locals of the test body, so they are gone before the bus is taken
  // down here.
  void TearDown() override { bus_.reset(); }

  std::unique_ptr<test::PrivateBus> bus_;
};

// --- who may call ---

// A method call as `user` through dbus-send: "" when it succeeds, else the error name.
std::string send_as(const std::string& user, const std::string& method,
                    const std::vector<std::string>& args) {
  std::vector<std::string> argv{"dbus-send",
                                "--system",
                                "--print-reply",
                                "--dest=com.orvet.velmAgent",
                                "/com/orvet/velmAgent",
                                std::string("com.orvet.velmAgent.") + method};
  // Every argument is sent as a D-Bus string, so this helper fits only methods that take nothing
  // but strings.
  for (const auto& a : args) argv.push_back("string:" + a);
  const auto [status, out] =
      user == "root" ? [&] {
        auto r = process::run(argv);
        return std::pair<int, std::string>(r.status, r.output);
      }()
                     : test::run_as(user, argv);
  if (status == 0) return "";
  // dbus-send reports a failure as "Error <name>: <message>". From "Error
  // org.freedesktop.DBus.Error.AccessDenied: ..." the six characters of "Error " are skipped and
  // the text up to the next colon is kept. Output without "Error " is returned whole, so that the
  // failed comparison shows it.
  const auto at = out.find("Error ");
  return at == std::string::npos ? out : out.substr(at + 6, out.find(':', at) - at - 6);
}

// run_cups_filter as `user` through python3-dbus, with /dev/null as all five descriptors.
std::string filter_as(const std::string& user, const std::string& cmd) {
  test::TempDir dir;
  // Another user runs the script and has to be able to enter the directory.
  fs::permissions(dir.path(), fs::perms::all);
  // Python is used because dbus-send has no argument type for file descriptors. A bus error is
  // printed and the script still exits with 0, so a non-zero status means that the script itself
  // broke and not that the call was refused.
  write_file(dir / "call.py",
             "import dbus, os, sys\n"
             "o = dbus.SystemBus().get_object('com.orvet.velmAgent', '/com/orvet/velmAgent')\n"
             "fd = os.open('/dev/null', os.O_RDWR)\n"
             "try:\n"
             "    o.run_cups_filter(sys.argv[1], 'demo', *([dbus.types.UnixFd(fd)] * 5),\n"
             "                      dbus_interface='com.orvet.velmAgent')\n"
             "    print('')\n"
             "except dbus.DBusException as e:\n"
             "    print(e.get_dbus_name())\n");
  const auto [status, out] =
      test::run_as(user, {"/usr/bin/python3", (dir / "call.py").string(), cmd});
  EXPECT_EQ(status, 0) << out;
  return out.substr(0, out.find('\n'));
}

TEST_F(Agent, WhoMayCall) {
  test::Polkitd polkitd;
  AgentProcess agent;
  struct Row {
    std::string caller, method;
    std::vector<std::string> args;
    std::string answer;     // "" admitted, else the error
    std::string front_end;  // a line the front end then gets, when it is run
  };
  // Root may pass any command, even through sh. velmin is held to "velm run", by bare name or as
  // /usr/bin/velm, with a recorded name and at most --redirect_io before it; "velm stop",
  // "--other" and an open quote are refused. The polkit rule would grant velmin any action of the
  // agent, yet mount_bind and packager_version_replace are still denied, so those two do not rest
  // on that grant.
  const std::vector<Row> rows = {
      {"root", "run", {"velm run e7 /bin/true", "demo"}, "", "[run][e7][/bin/true]"},
      {"root", "run", {"sh -c 'velm stop root-ran'", "demo"}, "", "[stop][root-ran]"},
      {"velmin", "run", {"velm run e7 /bin/granted", "demo"}, "", "[run][e7][/bin/granted]"},
      {"velmin",
       "run",
       {"/usr/bin/velm run --redirect_io demo /bin/pkg a", "demo"},
       "",
       "[run][--redirect_io][demo][/bin/pkg][a]"},
      {"velmin",
       "run_command_line",
       {"velm run demo /bin/tok", "demo", "demo_1"},
       "",
       "[run][demo][/bin/tok]"},
      {"velmin", "run", {"velm run nosuch /bin/true", "demo"}, kDenied, ""},
      {"velmin", "run", {"sh -c 'velm stop x'", "demo"}, kDenied, ""},
      {"velmin", "run", {"velm stop demo", "demo"}, kDenied, ""},
      {"velmin", "run", {"velm run --other e7 /bin/true", "demo"}, kDenied, ""},
      {"velmin", "run_command_line", {"velm run e7 'unbalanced", "demo", "demo_2"}, kDenied, ""},
      {"velmout", "run", {"velm run e7 /bin/true", "demo"}, kDenied, ""},
      {"velmout", "run_command_line", {"velm run e7 /bin/true", "demo", "demo_3"}, kDenied, ""},
      {"lp", "run", {"velm run e7 /bin/true", "demo"}, kDenied, ""},
      {"velmin", "mount_bind", {"e7"}, kDenied, ""},
      {"velmin", "packager_version_replace", {"demo", "2.0"}, kDenied, ""},
      {"velmout", "killApplication", {"demo_1"}, kDenied, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.caller + " " + row.method + " " + row.args[0]);
    remove_path("/tmp/velm-calls");
    const std::size_t log_at = test::agent_log_size();
    EXPECT_EQ(send_as(row.caller, row.method, row.args), row.answer);
    // The reply can come before the front end has written its line, so this polls for up to 250
    // times 20 ms, five seconds. The result is checked once afterwards.
    if (!row.front_end.empty()) {
      for (int i = 0; i < 250 && test::front_end_calls().empty(); ++i)
        std::this_thread::sleep_for(20ms);
      EXPECT_NE(test::front_end_calls().find(row.front_end), std::string::npos)
          << test::front_end_calls();
    }
    const std::string records = test::agent_log_since(log_at);
    // The record names the method and the caller's uid. It also tells who refused: a call stopped
    // by the bus policy would never reach the agent and would leave no such record.
    const std::string refusal =
        "ERROR - 拒绝调用 " + row.method + "：调用者 uid " + uid_of(row.caller) + " 未获授权";
    if (row.answer == kDenied) {
      EXPECT_NE(records.find(refusal), std::string::npos) << records;
      // A refused call gives no event to wait for, so a front end started by mistake gets 100 ms
      // to leave its trace.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(test::front_end_calls(), "");
    } else {
      EXPECT_EQ(records.find("拒绝调用"), std::string::npos) << records;
    }
  }

  // The starter of a token may stop it; another granted user needs the kill action (granted
  // here), a plain user neither.
  EXPECT_EQ(send_as("velmin", "killApplication", {"demo_1"}), "");
  AgentClient root;
  // The table had velmin start demo_1. demo_7 is root's, so neither of the two users below is its
  // starter and the kill action alone decides.
  root.call("run_command_line", {Value("true"), Value("demo"), Value("demo_7")});
  EXPECT_EQ(send_as("velmout", "killApplication", {"demo_7"}), kDenied);
  EXPECT_EQ(send_as("velmin", "killApplication", {"demo_7"}), "");

  // A damaged record is refused by its name, not taken for a name it lacks: the granted caller
  // gets the configuration error, nothing runs, and the file stays as it is.
  for (const char* file : {PathManager::RELEASE_JSON, PathManager::INSTALL_JSON}) {
    SCOPED_TRACE(file);
    const std::string whole = read_file(file);
    // Half of the release file is the 17 characters {"e7": "/opt/velm, an unterminated string: the
    // file is there and readable but no JSON.
    write_file(file, whole.substr(0, whole.size() / 2));
    remove_path("/tmp/velm-calls");
    const std::size_t log_at = test::agent_log_size();
    EXPECT_EQ(send_as("velmin", "run", {"velm run demo /bin/true", "demo"}), dbus::ERROR_FAILED);
    EXPECT_TRUE(test::agent_log_shows(
        log_at, "ERROR - 配置文件无法读取或内容无效: " + std::string(file) + ": not valid JSON ("));
    EXPECT_EQ(test::front_end_calls(), "");
    EXPECT_EQ(read_file(file), whole.substr(0, whole.size() / 2));
    // The whole text goes back before the other file is damaged, so each pass has exactly one bad
    // record, and the filter calls below find both intact.
    write_file(file, whole);
  }

  // A filter from lp: only the wrapper form, and run as its words.
  remove_path("/tmp/velm-calls");
  EXPECT_EQ(filter_as("lp", "/usr/bin/velm run --redirect_io demo /usr/lib/cups/filter/f.velm 1 2"),
            "");
  for (int i = 0; i < 250 && test::front_end_calls().empty(); ++i)
    std::this_thread::sleep_for(20ms);
  // The file was removed just before, so equality also shows that the front end ran once and that
  // "1" and "2" arrived as separate words.
  EXPECT_EQ(test::front_end_calls(),
            "[run][--redirect_io][demo][/usr/lib/cups/filter/f.velm][1][2]\n");
  // The first five differ from the admitted command in one point each: a shell operator after the
  // path, an unrecorded package, a relative path, no .velm ending, and no full path to velm. The
  // last is another program altogether.
  for (const char* cmd :
       {"/usr/bin/velm run --redirect_io demo /usr/lib/cups/filter/f.velm; id",
        "/usr/bin/velm run --redirect_io nosuch /usr/lib/cups/filter/f.velm",
        "/usr/bin/velm run --redirect_io demo relative/f.velm",
        "/usr/bin/velm run --redirect_io demo /usr/lib/cups/filter/f",
        "velm run --redirect_io demo /usr/lib/cups/filter/f.velm", "/bin/sh -c id"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(filter_as("lp", cmd), kDenied);
  }
  EXPECT_EQ(filter_as("velmout", "/usr/bin/velm run --redirect_io demo /f.velm"), kDenied);

  // A caller gone once it has sent: refused, nothing runs. The agent is held stopped until the
  // bus has let the caller go, so that it judges a caller gone for sure.
  remove_path("/tmp/velm-calls");
  // The sender is gone before an answer could reach it, so the agent's log is the one place where
  // the refusal can be seen.
  const std::size_t log_at = test::agent_log_size();
  EXPECT_TRUE(test::send_and_leave(
      agent.pid(), "velmin",
      {"dbus-send", "--system", "--type=method_call", "--dest=com.orvet.velmAgent",
       "/com/orvet/velmAgent", "com.orvet.velmAgent.run", "string:velm run e7 /bin/gone",
       "string:demo"}));
  EXPECT_TRUE(test::agent_log_shows(log_at, "ERROR - 拒绝调用 run"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(test::front_end_calls(), "");

  // Without polkit only root passes.
  polkitd.stop();
  // velmin got the same form of call through while polkitd ran, so the refusal comes from the
  // missing daemon: a question that cannot be answered counts as no.
  EXPECT_EQ(send_as("velmin", "run", {"velm run e7 /bin/true", "demo"}), kDenied);
  EXPECT_EQ(send_as("root", "run", {"velm run e7 /bin/true", "demo"}), "");

  // No user owns the agent's name.
  const auto [status, out] = test::run_as(
      "velmin", {"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName",
                 "string:com.orvet.velmAgent", "uint32:0"});
  // The agent holds the name already, and RequestName without a policy against it would answer
  // with a queue position, which dbus-send reports as success. A failing status therefore means
  // that the policy refused.
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find(kDenied), std::string::npos) << out;
}

// A refused caller reaches no file: no home, no record file, no front end.
TEST_F(Agent, ARefusalTouchesNoFile) {
  test::Polkitd polkitd;
  // An active user with a home exists, so there is a home that a refused call could have touched.
  Login1StandIn login1(active(kUser));
  test::TempDir dir;
  const fs::path trace = dir / "trace";
  {
    // With -f strace follows the agent's threads and children too. The inner block ends the agent
    // before the trace is read, so that the trace is complete by then.
    AgentProcess agent({"strace", "-f", "-e", "trace=%file,execve", "-o", trace.string()});
    EXPECT_EQ(send_as("velmout", "run", {"velm run e7 /bin/refused", "demo"}), kDenied);
    EXPECT_EQ(send_as("velmout", "run_command_line", {"velm run e7 /bin/refused", "demo", "d_1"}),
              kDenied);
    EXPECT_EQ(send_as("velmout", "packager_version_replace", {"demo", "9"}), kDenied);
    EXPECT_EQ(send_as("velmout", "mount_bind", {"e7"}), kDenied);
    std::this_thread::sleep_for(200ms);
  }
  const std::string calls = read_file(trace);
  // The words are searched in the whole trace, so an attempt that failed, such as an open of a
  // missing file, counts as a touch as well.
  for (const char* path : {"/home", "install.json", "release.json", "/usr/bin/velm", "settings"}) {
    EXPECT_EQ(calls.find(path), std::string::npos) << path;
  }
}

// --- token runs ---

TEST_F(Agent, TokenRunOnARealTerminal) {
  Login1StandIn login1(active(kUser));
  AgentProcess agent;
  AgentClient client;
  const std::size_t log_at = test::agent_log_size();
  client.call("run_command_line",
              {Value("printf 'a\\nan ERROR here\\nb\\n'"), Value("demo"), Value("demo_1")});
  const auto got = client.until_finished("demo_1");
  // The terminal turns each "\n" into "\r\n", so "a\n" arrives as "a\r\n". The line containing
  // ERROR goes out by the error signal and the others by the standard one. The finished signal
  // repeats both groups: the standard lines are joined with one more "\n", giving "a\r\n\nb\r\n",
  // and the error line stands in its own argument.
  const std::vector<AgentSignal> expected = {
      {"velmStandardLogUpdate", {"demo_1", "a\r\n"}},
      {"velmErrorLogUpdate", {"demo_1", "an ERROR here\r\n"}},
      {"velmStandardLogUpdate", {"demo_1", "b\r\n"}},
      {"velmLogFinished", {"demo_1", "a\r\n\nb\r\n", "an ERROR here\r\n"}},
  };
  EXPECT_EQ(got, expected);

  const std::string records = test::agent_log_since(log_at);
  EXPECT_NE(records.find("INFO - 运行命令: printf 'a\\nan ERROR here\\nb\\n' (包名: demo, token: "
                         "demo_1)"),
            std::string::npos)
      << records;
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(
      records, pid, std::regex("INFO - \\[PID\\] 已更新 token=demo_1 的进程 PID: (\\d+)")))
      << records;

  // The caller is root, so the file lies in the home of the active user that the login manager
  // names.
  const std::string app_log = read_file(kHome + "/.velm/log/demo.log");
  const std::regex record("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} - ");
  // regex_match has to cover the whole file: exactly three lines, each with a time stamp to the
  // millisecond. The text is followed directly by "\n", so the carriage return of the signals must
  // not reach the file.
  EXPECT_TRUE(std::regex_match(app_log, std::regex("(" +
                                                   std::string("\\d{4}-\\d\\d-\\d\\d "
                                                               "\\d\\d:\\d\\d:\\d\\d,\\d{3} - ") +
                                                   "(a|an ERROR here|b)\n){3}")))
      << app_log;
  struct stat st {};
  ASSERT_EQ(::stat((kHome + "/.velm/log/demo.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second token run for the package writes to the same file, each line once.
  client.call("run", {Value("echo again"), Value("demo")});
  // This run has no token and so no finished signal to wait for; the file itself is polled.
  for (int i = 0;
       i < 250 && read_file(kHome + "/.velm/log/demo.log").find("again") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string both = read_file(kHome + "/.velm/log/demo.log");
  // Three lines from the first run and one from the second make four. A second writer opened on
  // the same file beside the first would log "again" twice and give five.
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 4) << both;

  // A command that cannot start: one ERROR, no finished signal.
  const std::size_t before = test::agent_log_size();
  client.call("run_command_line", {Value("/no/such/program"), Value("demo"), Value("demo_2")});
  EXPECT_TRUE(test::agent_log_shows(before, "ERROR - 执行命令失败: "));
  // The absence of a signal cannot be awaited, so a late one gets 200 ms to arrive.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client.signals_of("demo_2"), std::vector<AgentSignal>{});
}

// A run's output is its caller's: another local user listening on the bus gets none of it.
TEST_F(Agent, RunOutputReachesItsCallerAlone) {
  Login1StandIn login1(active(kUser));
  AgentProcess agent;
  // The listener is on the bus before the run starts, so it would hear even the first line if that
  // were broadcast.
  test::BusListener other("velmout");
  AgentClient client;
  client.call("run_command_line",
              {Value("printf 'secret-out\\nsecret ERROR\\n'"), Value("demo"), Value("mine_1")});
  const auto got = client.until_finished("mine_1");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (AgentSignal{"velmStandardLogUpdate", {"mine_1", "secret-out\r\n"}}));
  EXPECT_EQ(got[1], (AgentSignal{"velmErrorLogUpdate", {"mine_1", "secret ERROR\r\n"}}));
  EXPECT_EQ(got[2].member, "velmLogFinished");
  const std::string heard = other.heard();
  // Member names, the token and the output text are each searched, so a leak shows even if just a
  // part of a signal was heard.
  for (const char* text :
       {"velmStandardLogUpdate", "velmErrorLogUpdate", "velmLogFinished", "mine_1", "secret"}) {
    EXPECT_EQ(heard.find(text), std::string::npos) << text << " in\n" << heard;
  }
}

// Where a run's log goes: a caller other than root writes to its own home, as itself; root's runs
// to the active user's home, as that user. Nothing is made in a home that is missing or not the
// writer's.
TEST_F(Agent, EachRunsLogIsItsCallersOwn) {
  test::Polkitd polkitd;
  Login1StandIn login1(active(kUser));
  AgentProcess agent;
  const std::string in_home = "/home/velmin";
  struct Row {
    const char* what;
    std::string caller, method;
    std::function<void()> prepare;
    std::string log_home;  // "": no log file anywhere
  };
  const std::vector<Row> rows = {
      {"a granted user's run", "velmin", "run", [&] { make_home("velmin"); }, in_home},
      {"a granted user's token run", "velmin", "run_command_line", [&] { make_home("velmin"); },
       in_home},
      {"root's run", "root", "run", [] {}, kHome},
      {"a user without a home", "velmin", "run", [] {}, ""},
      {"root's run while the active user has no home", "root", "run", [] { remove_path(kHome); },
       ""},
      // Left open to everyone by an earlier version: the run's output is the user's alone again.
      {"root's run into a log directory and file that others could read", "root", "run",
       [] {
         // The file name has to match the package of this row, "row" plus its position, here the
         // sixth. A row added before this one changes the number, and the name here must follow,
         // or the agent would write to a fresh file and the old modes would go untested.
         const std::string dir = kHome + "/.velm/log";
         fs::create_directories(dir);
         write_file(dir + "/row6.log", "earlier\n");
         // The test, running as root, has just made these directories and the file. The ownership
         // check below expects them to be the user's.
         ASSERT_EQ(process::run({"chown", "-R", std::string(kUser) + ":", kHome + "/.velm"}).status,
                   0);
         fs::permissions(dir, fs::perms(0755));
         fs::permissions(dir + "/row6.log", fs::perms(0644));
       },
       kHome},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Both homes start from nothing, the active user's is made again, and only then does the row
    // prepare its case. The order matters: one row takes that home away and another puts files
    // into it.
    remove_path(in_home);
    remove_path(kHome);
    make_home(kUser);
    row.prepare();
    remove_path("/tmp/velm-calls");
    const std::string text = "logged-" + std::to_string(++n);
    test::write_front_end("echo " + text);
    const std::size_t log_at = test::agent_log_size();
    // A log file of its own per row: the agent keeps writing to a path's first file.
    const std::string package = "row" + std::to_string(n);
    std::vector<std::string> args{"velm run e7 /bin/mine", package};
    // Only run_command_line takes a token, as its third argument.
    if (row.method == "run_command_line") args.push_back("mine_" + std::to_string(n));
    ASSERT_EQ(send_as(row.caller, row.method, args), "");
    // Without a home to write to, the run still goes on: its output lands in the agent's own log
    // beside an ERROR record. The missing home itself must not be created either, not just .velm
    // in it.
    if (row.log_home.empty()) {
      EXPECT_TRUE(test::agent_log_shows(log_at, "INFO - " + text));
      EXPECT_NE(test::agent_log_since(log_at).find("ERROR - "), std::string::npos);
      EXPECT_FALSE(fs::exists(in_home));
      EXPECT_FALSE(fs::exists(kHome + "/.velm"));
      continue;
    }
    const std::string user = row.log_home == kHome ? kUser : "velmin";
    const std::string file = row.log_home + "/.velm/log/" + package + ".log";
    // The file may appear some time after the reply, so its existence is tested before each read.
    for (int i = 0;
         i < 250 && (!fs::exists(file) || read_file(file).find(text) == std::string::npos); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fs::exists(file));
    EXPECT_NE(read_file(file).find(text), std::string::npos);
    // The agent creates these for another user, so both directories and the file are checked; one
    // of them left to root would show here.
    for (const std::string& made : {row.log_home + "/.velm", row.log_home + "/.velm/log", file}) {
      EXPECT_EQ(owner_of(made), ids_of(user)) << made;
    }
    // No other user reads a run's output.
    EXPECT_EQ(fs::status(row.log_home + "/.velm/log").permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
    // The log must go to one home alone, so the other one is checked for traces of the run.
    const std::string other = row.log_home == kHome ? in_home : kHome;
    EXPECT_FALSE(fs::exists(other + "/.velm")) << other;
  }
}

TEST_F(Agent, TheAgentsOwnLogWhenNoFileCanBeChosen) {
  AgentProcess agent;
  // The links planted below lead here. The checks after the loop show whether something was
  // written through them.
  fs::create_directories("/etc/velm-untouched");
  struct Row {
    const char* what;
    json users;
    std::string package;
    std::function<void()> plant;
    std::string error;  // the ERROR record before the output
  };
  // Each row makes choosing a log file fail in another way, through the login manager's answer,
  // the package name, or a link on one of the three steps of the path. The error text is what the
  // agent's first ERROR record or a later one must contain.
  const std::vector<Row> rows = {
      {"nobody is active", {{"users", json::array()}}, "demo", [] {}, "获取当前用户失败"},
      {"the login manager hangs",
       {{"users", active(kUser)["users"]}, {"delay_ms", 3000}},
       "demo",
       [] {},
       "获取当前用户失败"},
      {"a user named ..", active(".."), "demo", [] {}, "ERROR - "},
      {"a package name with a slash", active(kUser), "a/b", [] {}, "a/b"},
      {"a link at .velm", active(kUser), "demo",
       [] {
         fs::create_directories(kHome);
         fs::create_directory_symlink("/etc/velm-untouched", kHome + "/.velm");
       },
       kHome + "/.velm/log/demo.log"},
      {"a link at .velm/log", active(kUser), "demo",
       [] {
         fs::create_directories(kHome + "/.velm");
         fs::create_directory_symlink("/etc/velm-untouched", kHome + "/.velm/log");
       },
       kHome + "/.velm/log/demo.log"},
      {"a link at the file", active(kUser), "demo",
       [] {
         fs::create_directories(kHome + "/.velm/log");
         write_file("/etc/velm-untouched/target", "kept");
         fs::create_symlink("/etc/velm-untouched/target", kHome + "/.velm/log/demo.log");
       },
       kHome + "/.velm/log/demo.log"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    remove_path(kHome);
    row.plant();
    Login1StandIn login1(row.users);
    AgentClient client;
    const std::size_t log_at = test::agent_log_size();
    const std::string token = "demo_" + std::to_string(++n);
    const auto began = std::chrono::steady_clock::now();
    client.call("run_command_line", {Value("echo out-" + token), Value(row.package), Value(token)});
    // In the second row the login manager holds its answer back for 3000 ms. The call has to
    // return within five seconds all the same.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    // The finished signal still comes, so a missing log file costs the caller neither the run nor
    // its output signals.
    client.until_finished(token);
    EXPECT_TRUE(test::agent_log_shows(log_at, "INFO - out-" + token));
    const std::string records = test::agent_log_since(log_at);
    // The error text is searched from the first ERROR on, and that record must stand before the
    // output, so a reader of the log learns the reason before the lines appear there.
    const auto error = records.find("ERROR - ");
    ASSERT_NE(error, std::string::npos) << records;
    EXPECT_NE(records.find(row.error, error), std::string::npos) << records;
    EXPECT_LT(error, records.find("INFO - out-" + token));
  }
  EXPECT_EQ(read_file("/etc/velm-untouched/target"), "kept");
  // The one entry allowed is the file "target" that the last row put there itself; a log directory
  // or file made through a link would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator("/etc/velm-untouched"), {}), 1);
  // For the user named ".." a home built from the name would be /home/.., the root directory, and
  // the log would start at /.velm.
  EXPECT_FALSE(fs::exists("/home/../.velm"));
}

// A user who swaps .velm between a directory and a link while requests come in makes root
// write nowhere outside the home.
TEST_F(Agent, ALinkSwappedInOnTheWayLeadsNowhere) {
  Login1StandIn login1(active(kUser));
  AgentProcess agent;
  AgentClient client;
  fs::create_directories("/etc/velm-target");
  // The directory and the link wait side by side under other names, so either can become .velm by
  // a single rename, which takes effect in one step.
  fs::create_directories(kHome + "/.velm-dir/log");
  fs::create_directory_symlink("/etc/velm-target", kHome + "/.velm-link");
  std::atomic<bool> done{false};
  // No ASSERT may leave the test while this thread runs: a std::thread destroyed before its join
  // ends the whole program.
  std::thread flipper([&] {
    bool dir = true;
    while (!done) {
      // Renames, as a user's own rename(2) calls would make them: .velm is now the directory,
      // now the link, and for a moment nothing.
      std::error_code ec;
      // Failed renames are ignored. In the moment when .velm is absent the agent may make one of
      // its own, and the next pass just tries the other name.
      fs::rename(dir ? kHome + "/.velm-dir" : kHome + "/.velm-link", kHome + "/.velm", ec);
      fs::rename(kHome + "/.velm", dir ? kHome + "/.velm-dir" : kHome + "/.velm-link", ec);
      dir = !dir;
    }
  });
  // A request that meets the swap halfway may fail (a directory gone under the walk); none may
  // write through the link.
  int answered = 0;
  // Where a request meets the swap is left to chance, so many are sent. error_of() returns "" for
  // success, and those are counted.
  for (int i = 0; i < 1000; ++i) {
    if (client.error_of("run", {Value("true"), Value("demo")}).empty()) ++answered;
  }
  done = true;
  flipper.join();
  // If every request had failed, the empty target would prove nothing, so at least one must have
  // been answered.
  EXPECT_GT(answered, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator("/etc/velm-target"), {}), 0);
}

// --- filters ---

struct Pipe {
  // An end set to -1 is closed already and the destructor leaves it alone. Closing it twice could
  // hit an unrelated descriptor that was given the same number meanwhile.
  int r = -1, w = -1;
  // O_CLOEXEC keeps programs started by this process from holding an end open, which would hold
  // back the end of the stream.
  Pipe() { EXPECT_EQ(::pipe2(&r, O_CLOEXEC), 0); }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void close_write() {
    ::close(w);
    w = -1;
  }
  void close_read() {
    ::close(r);
    r = -1;
  }
  // Reads until the last write end anywhere is closed, the one in this object included.
  // close_write() must therefore come first, or this waits forever.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
};

TEST_F(Agent, FiltersRunOnTheCallersDescriptors) {
  AgentProcess agent;
  AgentClient client;
  // A run child that outlives the filter holds none of its descriptors.
  client.call("run", {Value("sleep 5"), Value("demo")});
  Pipe in, out, err, back, side;
  // 200000 bytes are more than a pipe usually holds on Linux (65536), so the copy works only if
  // the filter reads and writes at the same time as this test does.
  const std::string payload(200000, 'p');
  const auto began = std::chrono::steady_clock::now();
  // cat uses the first two descriptors, the listing shows what the shell has open, and the two
  // echoes write to 3 and 4, where the fourth and fifth descriptors of the call should be. "late"
  // after the sleep shows that the stream stays open until the filter ends.
  client.call("run_cups_filter",
              {Value("cat; ls /proc/$$/fd; echo back >&3; echo side >&4; sleep 1; echo late"),
               Value("demo"), Value::unix_fd(in.r), Value::unix_fd(out.w), Value::unix_fd(err.w),
               Value::unix_fd(back.w), Value::unix_fd(side.w)});
  // Sending a descriptor over the bus duplicates it, so these copies are no longer needed. As long
  // as this process kept a write end open, the reads below would never see the end.
  in.close_read();
  out.close_write();
  err.close_write();
  back.close_write();
  side.close_write();
  // The write blocks once the pipe is full, so it needs a thread of its own while the main thread
  // empties the output. Closing the end afterwards is what lets cat finish.
  std::thread feed([&] {
    EXPECT_EQ(::write(in.w, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    in.close_write();
  });
  // The error pipe is drained at the same time, so that a filter with much to say there would not
  // block on it.
  auto err_text = std::async(std::launch::async, [&] { return err.read_all(); });
  // The shell's own descriptors are listed without a redirection: dash keeps a copy of a
  // redirected one above 9 while the command runs.
  const std::string got = out.read_all();  // until the end of the stream
  feed.join();
  // The filter sleeps for one second, so an earlier end would mean a cut stream. The "sleep 5" run
  // is still alive then; had it inherited the write end, the stream would stay open for about five
  // seconds, beyond the limit of four.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  // The shell holds descriptors 0 to 4 and nothing else: a further number in the listing would be
  // a descriptor that the agent passed on by accident.
  EXPECT_EQ(got, payload + "0\n1\n2\n3\n4\nlate\n");
  EXPECT_EQ(err_text.get(), "");
  EXPECT_EQ(back.read_all(), "back\n");
  EXPECT_EQ(side.read_all(), "side\n");

  // A failing filter is logged; a shell that cannot find the program says so itself.
  const std::size_t log_at = test::agent_log_size();
  Pipe e2;
  // One descriptor serves several roles in the same call, where only the error stream matters.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  client.call("run_cups_filter",
              {Value("exit 1"), Value("demo"), Value::unix_fd(null_fd), Value::unix_fd(null_fd),
               Value::unix_fd(e2.w), Value::unix_fd(null_fd), Value::unix_fd(null_fd)});
  EXPECT_TRUE(test::agent_log_shows(log_at, "ERROR - CUPS 过滤器退出状态 1: exit 1"));
  client.call("run_cups_filter", {Value("/no/such/filter"), Value("demo"), Value::unix_fd(null_fd),
                                  Value::unix_fd(null_fd), Value::unix_fd(e2.w),
                                  Value::unix_fd(null_fd), Value::unix_fd(null_fd)});
  // This process's own write end has to go before the read, which otherwise would not end.
  e2.close_write();
  EXPECT_NE(e2.read_all().find("/no/such/filter"), std::string::npos);
  ::close(null_fd);
  EXPECT_NE(test::agent_log_since(log_at).find("INFO - dbus run cmd: exit 1 package_name: demo"),
            std::string::npos);
}

// --- running-container list ---

TEST_F(Agent, TheRunningContainerListFollowsCrun) {
  AgentProcess agent;
  AgentClient client;
  const std::string header = "NAME PID STATUS BUNDLE CREATED OWNER\n";
  // Two of the four rows are kept. "crun_x" has one underscore only and "web_one_two" another
  // prefix. The blank in "/my bundle" makes seven fields, and the owner must still be alice.
  write_crun(header +
                 "crun_demo_6f1c 101 running /b 2024 root\n"
                 "crun_x 102 running /b 2024 root\n"
                 "web_one_two 103 running /b 2024 root\n"
                 "crun_中文_1 104 running /my bundle 2024 alice\n",
             0);
  // A link planted at the name is replaced; its target is not written.
  write_file("/tmp/link-target", "untouched");
  ::chmod("/tmp/link-target", 0600);
  fs::create_symlink("/tmp/link-target", kRunningFile);
  const std::size_t log_at = test::agent_log_size();
  client.call("run", {Value("true"), Value("demo")});
  // The list is written some time after the reply, and this record is the sign that the file is in
  // place. The checks that follow make no sense without it, hence the ASSERT.
  ASSERT_TRUE(
      test::agent_log_shows(log_at, "INFO - Successfully wrote to " + std::string(kRunningFile)));
  test::TempDir dir;
  const std::string expected = test::python(
      dir,
      "import json\n"
      "print(json.dumps([{'name': 'crun_demo_6f1c', 'pid': '101', 'package_name': 'demo',"
      " 'owner': 'root'}, {'name': 'crun_\\u4e2d\\u6587_1', 'pid': '104', 'package_name':"
      " '\\u4e2d\\u6587', 'owner': 'alice'}]), end='')\n",
      "");
  EXPECT_EQ(read_file(kRunningFile), expected);
  struct stat st {};
  // lstat does not follow a link, so a link still standing at the name would fail the regular-file
  // check.
  ASSERT_EQ(::lstat(kRunningFile, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(read_file("/tmp/link-target"), "untouched");
  // The mode is compared as well as the text, since a chmod that went through the link would have
  // left the contents alone.
  ASSERT_EQ(::stat("/tmp/link-target", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A failing crun changes nothing.
  struct Row {
    const char* what;
    std::function<void()> make;
    std::string error;
  };
  // The rows run in this order and the last one leaves crun missing, so what follows the loop has
  // to put it back.
  const std::vector<Row> rows = {
      {"crun fails", [] { write_crun("", 1); },
       "ERROR - crun list command failed with return code 1"},
      {"crun is missing",
       [] {
         // The sandbox's own copy of the host tool goes aside too.
         fs::remove("/tmp/velm-bin/crun");
         if (fs::exists("/usr/bin/crun")) fs::rename("/usr/bin/crun", "/usr/bin/crun.aside");
       },
       // Through the layout's launcher, a missing crun is the launcher's exit status.
       CrunStart::host().program == CrunStart::LAUNCHER
           ? "ERROR - crun list command failed with return code 127"
           : "ERROR - Error in write_all_velm_containers_to_tmp: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.make();
    const std::size_t at = test::agent_log_size();
    client.call("run", {Value("true"), Value("demo")});
    EXPECT_TRUE(test::agent_log_shows(at, row.error));
    // The file must still hold the list of the last good run: a failure neither empties nor
    // removes it.
    EXPECT_EQ(read_file(kRunningFile), expected);
  }

  // Starts close together share list runs; each is still covered by one begun after its delay.
  if (fs::exists("/usr/bin/crun.aside")) fs::rename("/usr/bin/crun.aside", "/usr/bin/crun");
  // The list is now empty, so "[]" in the file below shows that a new list has replaced the former
  // two records.
  write_crun(header, 0);
  remove_path("/tmp/crun-runs");
  const std::size_t at = test::agent_log_size();
  for (int i = 0; i < 20; ++i) client.call("run", {Value("true"), Value("demo")});
  const auto last_start = std::chrono::steady_clock::now();
  // The list runs begin after a delay, so they get time to finish before they are counted.
  std::this_thread::sleep_for(1500ms);
  EXPECT_GE(crun_runs(), 1u);
  // With one list run per start there would be twenty; fewer means that starts were answered
  // together.
  EXPECT_LT(crun_runs(), 20u);
  EXPECT_EQ(read_file(kRunningFile), "[]");
  (void)last_start;
  (void)at;
}

// The same list made from real containers: only "crun_<package>_<rest>" names are kept.
TEST_F(Agent, TheRunningContainerListOfRealContainers) {
  remove_path("/tmp/velm-bin/crun");  // the agent finds the real crun
  test::CrunContainers containers("/tmp/agent-containers");
  const std::string demo = "crun_demo_" + test::uuid();
  for (const auto& name : {demo, std::string("crun_x"), std::string("web_one_two")}) {
    containers.start(name);
  }
  const pid_t pid = containers.pid_of(demo);
  AgentProcess agent;
  AgentClient client;
  const std::size_t log_at = test::agent_log_size();
  client.call("run", {Value("true"), Value("demo")});
  ASSERT_TRUE(
      test::agent_log_shows(log_at, "INFO - Successfully wrote to " + std::string(kRunningFile)));
  test::TempDir dir;
  // The pid in the file is a string, which matches sys.argv[2] as it is. Equality with a list of
  // one record also proves that the other two containers were left out.
  EXPECT_EQ(read_file(kRunningFile),
            test::python(dir,
                         "import json, sys\n"
                         "print(json.dumps([{'name': sys.argv[1], 'pid': sys.argv[2],"
                         " 'package_name': 'demo', 'owner': 'root'}]), end='')\n",
                         demo + " " + std::to_string(pid)));
}

// --- stop ---

TEST_F(Agent, KillApplication) {
  AgentProcess agent;
  AgentClient client;
  // Waits until the run has finished, so the kills below act on tokens whose process has already
  // ended. What counts is that the agent started the token, not that it still runs.
  auto start = [&](const std::string& token) {
    client.call("run_command_line", {Value("true"), Value("demo"), Value(token)});
    client.until_finished(token);
  };
  auto kill = [&](const std::string& token) {
    return client.call("killApplication", {Value(token)}).at(0).as_int32();
  };
  start("demo_1");
  start("my.app_x_y");
  start("plain");
  start("later_1");
  start("_1");
  start("Bad;id_1");
  struct Row {
    const char* what;
    std::string token;
    std::string front_end;  // its body
    int result;
    std::string record;  // after the first INFO record
    std::string calls;   // what the front end got
  };
  // The rows build on each other. A successful stop forgets the token: the second demo_1 answers 0
  // without calling the front end. A failed one keeps it: later_1 gives -1 when the front end
  // exits with 2, and the retry calls it again and gives 0. The package is cut at the first
  // underscore, so "my.app_x_y" stops "my.app", while "_1" leaves an empty name and is an error.
  const std::vector<Row> rows = {
      {"a started token", "demo_1", "exit 0", 0, "INFO - 成功终止应用: demo", "[stop][demo]\n"},
      {"the same token again: stopped here already", "demo_1", "exit 0", 0,
       "ERROR - 未找到与 token=demo_1 关联的进程", ""},
      {"the package is the text before the first _", "my.app_x_y", "exit 0", 0,
       "INFO - 成功终止应用: my.app", "[stop][my.app]\n"},
      {"a started token without _", "plain", "exit 0", -1, "ERROR - 无效的token格式: plain", ""},
      {"a front end that fails", "later_1", "exit 2", -1, "ERROR - 终止应用失败: 2",
       "[stop][later]\n"},
      {"a retry runs it again", "later_1", "exit 0", 0, "INFO - 成功终止应用: later",
       "[stop][later]\n"},
      // A token never started here stops nothing, whatever its form.
      {"an unknown token of a package", "other_9", "exit 0", 0,
       "ERROR - 未找到与 token=other_9 关联的进程", ""},
      {"an unknown token whose stop would fail", "other_8", "exit 3", 0,
       "ERROR - 未找到与 token=other_8 关联的进程", ""},
      {"an unknown token without _", "nounderscore", "exit 0", 0,
       "ERROR - 未找到与 token=nounderscore 关联的进程", ""},
      {"a started token with an empty package part", "_1", "exit 0", -1,
       "ERROR - 无效的token格式: _1", ""},
      {"a started token whose package part is no package name", "Bad;id_1", "exit 0", -1,
       "ERROR - 无效的token格式: Bad;id_1", ""},
      {"an unknown token whose package part is no package name", "Bad;id_2", "exit 0", 0,
       "ERROR - 未找到与 token=Bad;id_2 关联的进程", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::write_front_end(row.front_end);
    remove_path("/tmp/velm-calls");
    const std::size_t log_at = test::agent_log_size();
    EXPECT_EQ(kill(row.token), row.result);
    const std::string records = test::agent_log_since(log_at);
    // The expected record is searched from the attempt's own record on, which fixes their order.
    const auto first = records.find("INFO - 尝试终止应用: token=" + row.token);
    ASSERT_NE(first, std::string::npos) << records;
    EXPECT_NE(records.find(row.record, first), std::string::npos) << records;
    // No polling is needed: the result depends on the front end's exit status, so the front end
    // has ended before the reply. An empty text means that it was not run.
    EXPECT_EQ(test::front_end_calls(), row.calls);
  }

  // With the program gone the stop cannot even be started. That gives -1 like a failing front end,
  // but with a record of its own kind.
  fs::remove("/usr/bin/velm");
  start("gone_1");
  const std::size_t log_at = test::agent_log_size();
  EXPECT_EQ(kill("gone_1"), -1);
  EXPECT_NE(test::agent_log_since(log_at).find("ERROR - 终止应用时发生异常: "), std::string::npos);
}

// --- the launcher ---

// A bus whose policy refuses the agent's name: the launcher says why and ends, so that its
// service manager can start it again.
TEST_F(Agent, TheLauncherReportsARefusedNameAndExits) {
  // The fixture's bus goes first, so that the launcher can meet no other system bus than the one
  // made below.
  bus_.reset();
  test::PrivateBusOptions options;
  options.system = true;
  // The bus daemon applies mandatory policies last, so this denial wins over the shipped policy
  // that lets the agent own its name.
  options.extra_config = std::string("  <policy context=\"mandatory\">\n    <deny own=\"") +
                         VelmAgent::BUS_NAME + "\"/>\n  </policy>\n";
  bus_ = std::make_unique<test::PrivateBus>(options);
  test::TempDir dir;
  const files::Fd err(::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  process::SpawnOptions spawn;
  spawn.argv = {(test::binary_dir() / "tools/velm-service/velm-service").string(), "agent"};
  spawn.stderr_fd = err.get();
  process::Child child(spawn);
  std::optional<int> status;
  // A bound on a hang, not a clock on the launcher.
  for (int i = 0; i < 3000 && !(status = child.try_wait()); ++i) std::this_thread::sleep_for(20ms);
  // The loop waits for up to 3000 times 20 ms, one minute. A launcher that still runs then is
  // killed so that it does not outlive the test.
  if (!status) child.send_signal(SIGKILL);
  // An empty status is not equal to 1, so a hang fails here just as a wrong exit status does.
  EXPECT_EQ(status, 1) << "the launcher still runs";
  const std::string said = read_file(dir / "stderr");
  EXPECT_TRUE(said.starts_with("velm-service: ")) << said;
  EXPECT_NE(said.find(VelmAgent::BUS_NAME), std::string::npos) << said;
}

// --- version record and mounts ---

TEST_F(Agent, PackagerVersionReplace) {
  AgentProcess agent;
  AgentClient client;
  // The second record has no version yet and holds a key outside ASCII, so a replace has to add a
  // field there and carry the foreign key along.
  const std::string before =
      "{\n    \"demo\": {\n        \"version\": \"1.0\",\n        \"base_env\": \"e7\"\n    },\n"
      "    \"other\": {\n        \"base_env\": \"e7u1\",\n        \"名\": \"x\"\n    }\n}";
  write_file(PathManager::INSTALL_JSON, before);
  client.call("packager_version_replace", {Value("demo"), Value("2.0~中")});
  client.call("packager_version_replace", {Value("other"), Value("3")});
  test::TempDir dir;
  write_file(dir / "before.json", before);
  const std::string want = test::python(dir,
                                        "import json, sys\n"
                                        "d = json.load(open(sys.argv[1]))\n"
                                        "d['demo']['version'] = '2.0~\\u4e2d'\n"
                                        "d['other']['version'] = '3'\n"
                                        "print(json.dumps(d, indent=4), end='')\n",
                                        (dir / "before.json").string());
  EXPECT_EQ(read_file(PathManager::INSTALL_JSON), want);

  // No record, or no valid file: an error and the file as it was.
  const std::string now = read_file(PathManager::INSTALL_JSON);
  // A name without a record is an error and is not added to the file.
  EXPECT_EQ(client.error_of("packager_version_replace", {Value("nosuch"), Value("1")}),
            dbus::ERROR_FAILED);
  EXPECT_EQ(read_file(PathManager::INSTALL_JSON), now);
  write_file(PathManager::INSTALL_JSON, "{ not json");
  EXPECT_EQ(client.error_of("packager_version_replace", {Value("demo"), Value("1")}),
            dbus::ERROR_FAILED);
  EXPECT_EQ(read_file(PathManager::INSTALL_JSON), "{ not json");

  // Eight replaces at once beside another writer of the file lose nothing.
  Json doc = Json::object();
  // Each caller gets a record of its own, p0 to p7. An update lost between reading and writing the
  // file then shows as a version still at "0".
  for (int i = 0; i < 8; ++i) doc["p" + std::to_string(i)] = Json{{"version", "0"}};
  ConfigManager::write_config_json(PathManager::INSTALL_JSON, doc);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([i] {
      // Each thread has its own client and so its own connection, which lets the calls reach the
      // agent side by side.
      AgentClient one;
      one.call("packager_version_replace",
               {Value("p" + std::to_string(i)), Value("v" + std::to_string(i))});
    });
  }
  for (int i = 0; i < 40; ++i) {
    // These updates come from the test's process while the agent's process changes the same file.
    // Both read, change and write back the whole document, so without exclusion between processes
    // one side would overwrite the other's keys.
    ConfigManager::update_config_json(
        PathManager::INSTALL_JSON,
        [](Json) {
          return Json{{"version", "w"}};
        },
        nullptr, ConfigManager::JsonLayout::kIndented, "w" + std::to_string(i));
  }
  // The callers must be done before the file is read for the final check.
  for (auto& t : callers) t.join();
  const Json after = ConfigManager::get_config_json(PathManager::INSTALL_JSON);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(after.at("p" + std::to_string(i)).at("version"), "v" + std::to_string(i));
  }
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(after.contains("w" + std::to_string(i)));
}

TEST_F(Agent, MountOverlay) {
  AgentProcess agent;
  AgentClient client;
  test::TempDir env;
  fs::create_directories("/tmp/velmlower");
  write_file("/tmp/velmlower/file", "lower");
  // The overlay for /tmp/velmlower uses the directory of the same last name under upper, work and
  // merge, and the merged view appears at merge/velmlower.
  for (const char* part : {"upper", "work", "merge"})
    fs::create_directories(env / part / "velmlower");
  const std::string merge = (env / "merge/velmlower").string();
  client.call("mount_overlay",
              {Value(std::vector<std::string>{"/tmp/velmlower"}), Value(env.path().string())});
  EXPECT_TRUE(files::is_mount_point(merge));
  EXPECT_EQ(read_file(merge + "/file"), "lower");
  // A second request for a mounted overlay must succeed without stacking another mount on top,
  // which the count below would show as 2.
  client.call("mount_overlay",
              {Value(std::vector<std::string>{"/tmp/velmlower"}), Value(env.path().string())});
  // This is the mount table of the test's own process, so the agent's mount has to be visible
  // outside the agent.
  const std::string table = read_file("/proc/self/mountinfo");
  std::size_t count = 0;
  // The blanks on both sides make the whole field match, so a longer path that merely begins with
  // this one is not counted.
  for (auto at = table.find(" " + merge + " "); at != std::string::npos;
       at = table.find(" " + merge + " ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
  // Unmounted here because the temporary directory is removed at the end of the test and cannot go
  // while it holds a mount.
  process::run({"umount", merge});

  // A path that the options cannot carry is a bus error.
  test::TempDir odd("velm,odd");
  for (const char* part : {"upper", "work", "merge"})
    fs::create_directories(odd / part / "velmlower");
  // Commas separate mount options, so a path that contains one would be read as two options.
  EXPECT_EQ(client.error_of("mount_overlay", {Value(std::vector<std::string>{"/tmp/velmlower"}),
                                              Value(odd.path().string())}),
            dbus::ERROR_FAILED);
  EXPECT_FALSE(files::is_mount_point((odd / "merge/velmlower").string()));
}

// --- bounds ---

TEST_F(Agent, HugeOutputAndManyRunsLeaveTheAgentAsItWas) {
  AgentProcess agent;
  AgentClient client;
  // Gives the threads of the start time to settle, so that the number taken next is that of an
  // idle agent.
  std::this_thread::sleep_for(200ms);
  const std::size_t idle = agent.threads();
  // 67108864 bytes, 64 MiB, arrive as one line without a break, so buffering by line alone would
  // hold all of it. The short last line then marks the end of the output.
  client.call("run_command_line",
              {Value("sh -c 'head -c 67108864 /dev/zero | tr \"\\\\0\" x; echo; echo THE-END'"),
               Value("demo"), Value("big_1")});
  const auto got = client.until_finished("big_1", 300s);
  ASSERT_FALSE(got.empty());
  const auto& finished = got.back();
  ASSERT_EQ(finished.member, "velmLogFinished");
  EXPECT_LE(finished.args[1].size(), pty::FINISHED_TEXT_LIMIT);
  // "THE-END\r\n" has nine characters. Finding them last shows that the limit drops earlier text
  // and keeps the end.
  EXPECT_EQ(finished.args[1].substr(finished.args[1].size() - 9), "THE-END\r\n");
  // Well below what holding the output would take, sanitizer included.
  EXPECT_LT(agent.status_kb("VmHWM"), 1024L * 1024L);
  // The agent still takes calls after the large run, and the method's reply carries no values.
  EXPECT_EQ(client.call("run_command_line", {Value("true"), Value("demo"), Value("t_0")}).size(),
            0u);

  for (int i = 1; i <= 100; ++i) {
    client.call("run_command_line",
                {Value("true"), Value("demo"), Value("t_" + std::to_string(i))});
  }
  // Only the last token is awaited; runs before it may still be winding down, which the polling
  // below allows for.
  client.until_finished("t_100");
  for (int i = 0; i < 250 && agent.threads() != idle; ++i) std::this_thread::sleep_for(20ms);
  // A thread left behind by each run would leave about a hundred more than at the start, so the
  // count has to come back to exactly the idle number.
  EXPECT_EQ(agent.threads(), idle);
}

}  // namespace
}  // namespace velm
