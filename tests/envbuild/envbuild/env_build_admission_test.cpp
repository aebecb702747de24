// velm -b for real in the sandbox, up to debootstrap: the marker, the release, the space of the
// file system that will hold the root, the registry and the mirror, each row with its ERROR
// record, the registry and the marker afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "common/errors/errors.h"
#include "common/process/shell_quote.h"
#include "common/utils/path_manager.h"
#include "support/mirror.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::Mirror;
using test::read_file;
using test::sh;
using test::write_file;

const fs::path kRelease = PathManager::RELEASE_JSON;
const fs::path kMarker = "/var/lock/velm-build.lock";
const fs::path kLog = "/var/log/velm/velm-build.log";
const fs::path kParams = "/etc/velm/base/e7u1";
// The root grows in here as velm-e7u1 while debootstrap works; its own path is /data/velm-e7u1,
// which must stay absent until then.
const fs::path kStaging = "/data/.velm-build-e7u1";

// A port on which nothing listens.
std::string refusing_url() {
  // Binding to port 0 makes the kernel pick a free port. Python exits after printing it, which
  // closes the socket, so a connection to that port is refused.
  auto [status, out] =
      sh("/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); "
         "print(s.getsockname()[1])'");
  return "http://127.0.0.1:" + out.substr(0, out.size() - 1) + "/debian";
}

// The object is left open so that MIRRORS can be appended before the closing brace; without a
// value the key is missing altogether, not empty. The address is inserted unescaped, so it must
// hold no quote or backslash.
void write_params(const std::optional<std::string>& mirror) {
  std::string doc = R"({"BUILD_SUITE": "bullseye", "COMPONENTS": ["main"], "INCLUDES": [],
      "EXTRA_MIRRORS": [], "EXTRA_INCLUDES": [],
      "KEYRING": "/usr/share/keyrings/debian-archive-keyring.gpg")";
  if (mirror) doc += R"(, "MIRRORS": ")" + *mirror + "\"";
  write_file(kParams, doc + "}");
}

// The ERROR records of the build log, in order.
std::vector<std::string> log_errors() {
  std::vector<std::string> out;
  // A missing log gives no records, which suits the refusals that happen before logging starts.
  // Whether the file exists is checked separately.
  if (!fs::exists(kLog)) return out;
  const std::string text = read_file(kLog);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (auto p = line.find(" - velm - ERROR - "); p != std::string::npos) {
      // The separator is 18 characters long, so this keeps just the message: a line ending in " -
      // velm - ERROR - 构建失败" yields "构建失败".
      out.push_back(line.substr(p + 18));
    }
    at = end + 1;
  }
  return out;
}

// Standard error is merged in, so the returned text holds both streams.
std::pair<int, std::string> velm_build(const std::string& env) {
  return sh(std::string(VELM_BIN) + " -b " + process::shell_quote(env) + " 2>&1");
}

void mount_data(const std::string& size) {
  // The old mount is taken off first, and the semicolon lets the line go on when nothing was
  // mounted. The size option gives the file system a known amount of free space, which the space
  // check depends on.
  sh("umount /data 2>/dev/null; rm -rf /data; mkdir -p /data && mount -t tmpfs -o size=" + size +
     " velm-data /data");
}

class Admission : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test::in_sandbox()) test::OvconfFixture::install_library();
  }
  // The refusal table also calls this directly for each row, so it must work on whatever a
  // previous build left behind.
  void SetUp() override {
    // A fatal failure returns at once, so outside the sandbox none of the removals below take
    // place.
    ASSERT_TRUE(test::in_sandbox());
    for (const fs::path& p : {kMarker, kLog, kParams, fs::path("/etc/velm/velm.json")}) {
      fs::remove_all(p);
    }
    fs::remove_all("/opt/velm-applications/config");
    fs::create_directories("/opt/velm-applications/config");
    mount_data("20G");
    // This setting makes the builds place their roots on the tmpfs.
    write_file("/etc/velm/velm.json", R"({"save-path": "/data/"})");
  }
  void TearDown() override { sh("umount /data 2>/dev/null"); }
};

TEST_F(Admission, EachRefusalHasItsRecordAndLeavesNothingRegistered) {
  struct Row {
    const char* name;
    // Runs after SetUp and the default parameter file; an empty function leaves those as they are.
    std::function<void()> prepare;  // after the parameter file; may write its own
    std::string env;
    int code;
    std::vector<std::string> errors;  // the log's ERROR records
    bool log_exists = true;
  };
  const std::string registered = R"({"e7u1": "/elsewhere"})";
  // Owns the server of the current row. It is declared before the rows because their functions
  // hold a reference to it.
  std::optional<Mirror> mirror;
  const auto serving = [&mirror](const std::string& mode) {
    // The mirror starts when the row runs, not when the table is built, since its address is known
    // only then. mode is captured by value because the parameter is gone by that time.
    return [&mirror, mode] {
      mirror.emplace(mode);
      write_params(mirror->url());
    };
  };
  test::TempDir empty("velm-mirror");
  // The rows follow the order of the checks, and a row can prove that an earlier check passed by
  // failing at a later one. With 11 GiB free the build gets as far as ALREADY_EXISTS, so the space
  // was enough.
  const std::vector<Row> rows = {
      {"E7", {}, "E7", VelmErrors::UNSUPPORTED_RELEASE.code, {}, false},
      {"no parameter file",
       [] { fs::remove(kParams); },
       "e7u1",
       VelmErrors::RELEASE_CONFIG_NOT_EXIST.code,
       {},
       false},
      {"a parameter file without a mirror",
       [] { write_params(std::nullopt); },
       "e7u1",
       VelmErrors::RELEASE_CONFIG_NOT_EXIST.code,
       {"/etc/velm/base/e7u1 中没有软件源 (MIRRORS)"}},
      {"11 GiB free passes (then: registered)",
       [&] {
         mount_data("11G");
         write_file(kRelease, registered);
       },
       "e7u1",
       VelmErrors::ALREADY_EXISTS.code,
       {"基础环境已存在"}},
      {"one page less fails",
       [] {
         mount_data("11G");
         // One 4096-byte page takes the free space from 11811160064 to 11811155968 bytes, so this
         // row and the one before it pin the limit from both sides.
         write_file("/data/page", std::string(4096, 'x'));
       },
       "e7u1",
       VelmErrors::INSUFFICIENT_SPACE.code,
       {"存储空间不足"}},
      {"registered as the empty text counts as not registered (then: refused)",
       [] {
         // The entry exists but is empty, so the build must go past the registry check and fail at
         // the mirror instead.
         write_file(kRelease, R"({"e7u1": ""})");
         write_params(refusing_url());
       },
       "e7u1",
       VelmErrors::NETWORK_ERROR.code,
       {"网络连接失败"}},
      {"a mirror refusing",
       [] { write_params(refusing_url()); },
       "e7u1",
       VelmErrors::NETWORK_ERROR.code,
       {"网络连接失败"}},
      {"a mirror answering 500",
       serving("status 500"),
       "e7u1",
       VelmErrors::NETWORK_ERROR.code,
       {"网络连接失败"}},
      {"a silent mirror",
       serving("silent"),
       "e7u1",
       VelmErrors::NETWORK_ERROR.code,
       {"网络连接失败"}},
      {"a mirror answering 404 passes; debootstrap fails",
       serving("status 404"),
       "e7u1",
       VelmErrors::BUILD_INSTALL_ERROR.code,
       {"构建失败"}},
      {"a mirror without the suite",
       serving("files " + empty.path().string()),
       "e7u1",
       VelmErrors::BUILD_INSTALL_ERROR.code,
       {"构建失败"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a cleared state with a new 20G file system, so an earlier row's mount
    // or registry cannot decide its result.
    SetUp();
    // The default mirror refuses connections, so a row that sets nothing else cannot get as far as
    // debootstrap.
    write_params(refusing_url());
    if (row.prepare) row.prepare();
    // The placeholder lets a missing registry compare equal to a missing one, while a file created
    // by a refused build shows up as a difference.
    const std::string registry_before = fs::exists(kRelease) ? read_file(kRelease) : "(none)";
    auto [status, out] = velm_build(row.env);
    EXPECT_EQ(status, row.code) << out;
    EXPECT_EQ(fs::exists(kLog), row.log_exists);
    EXPECT_EQ(log_errors(), row.errors) << read_file(kLog);
    EXPECT_EQ(fs::exists(kRelease) ? read_file(kRelease) : "(none)", registry_before);
    EXPECT_FALSE(fs::exists(kMarker));
    // A failed bootstrap leaves no half-built root to stop the next build.
    EXPECT_FALSE(fs::exists("/data/velm-e7u1"));
    EXPECT_FALSE(fs::exists(kStaging));
    // Drops this row's server, if it had one, before the next row starts.
    mirror.reset();
  }
}

// debootstrap replaced by `body` (sh text; "$target" is its target directory) for one test.
class FakeDebootstrap {
 public:
  // The real program is moved aside under a second name. One object at a time may exist: a second
  // would move the first one's script over the saved program, and the original would be lost.
  explicit FakeDebootstrap(const std::string& body) {
    fs::rename(kDebootstrap, kDebootstrapAway);
    // The loop shifts each argument through mirror into target, so target ends as the last but
    // one. For the arguments bullseye DIR URL it leaves target=DIR and mirror=URL, which relies on
    // the build passing the target directory and the mirror last.
    write_file(kDebootstrap, "#!/bin/sh\nfor a; do target=$mirror; mirror=$a; done\n" + body);
    fs::permissions(kDebootstrap, fs::perms(0755));
  }
  // Being a destructor, this also puts the real program back when a fatal assertion leaves the
  // test early.
  ~FakeDebootstrap() {
    fs::remove(kDebootstrap);
    fs::rename(kDebootstrapAway, kDebootstrap);
  }

 private:
  static inline const fs::path kDebootstrap = "/usr/sbin/debootstrap";
  static inline const fs::path kDebootstrapAway = "/usr/sbin/debootstrap.away";
};

// Gives the permission bits in octal, set-id and sticky bits included, and then the numeric owner:
// "700 0" is a directory that root alone can enter. lstat describes a symbolic link itself, not
// its target.
std::string mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  char text[32];
  std::snprintf(text, sizeof text, "%o %u", st.st_mode & 07777, st.st_uid);
  return text;
}

// Ctrl-C or a kill while debootstrap unpacks: debootstrap ends, the half-built root goes, the
// output says so and how to go on, and the same build can run again at once.
TEST_F(Admission, AStoppedBuildRemovesItsHalfBuiltRoot) {
  // A 404 answer passes the mirror check, as the table shows, so the build gets as far as
  // debootstrap.
  Mirror mirror("status 404");
  write_params(mirror.url());
  // The script opens the target to everyone and puts a set-user-ID su in it, so only the staging
  // directory around it can keep others out. The pid file is written last, which tells the test
  // that the tree is in place, and the background sleep gives the build a grandchild to end.
  FakeDebootstrap fake(
      "mkdir -p \"$target/usr/bin\" && chmod 755 \"$target\"\n"
      "printf '#!/bin/sh\\nid -u\\n' > \"$target/usr/bin/su\" && chmod 4755 "
      "\"$target/usr/bin/su\"\n"
      "echo 'I: Unpacking the base system...'\n"
      "sleep 60 & echo $! > /tmp/fake-debootstrap.pid; wait\n");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    fs::remove_all("/tmp/build-run");
    fs::create_directories("/tmp/build-run");
    // The outer shell waits for the build and records its status. A background child of such a
    // shell does not lead a process group, so setsid replaces itself with velm without forking and
    // the recorded pid is that of velm.
    const pid_t session = test::start_session(
        {"/bin/sh", "-c",
         // setsid: the build leads its own process group, as a shell's job does.
         "setsid " + std::string(VELM_BIN) +
             " -b e7u1 > /tmp/build-run/out 2>&1 & echo $! > /tmp/build-run/pid; wait $!; "
             "echo $? > /tmp/build-run/status"});
    const fs::path su = kStaging / "velm-e7u1/usr/bin/su";
    // Waits up to 600 times 0.05 seconds, about 30 seconds, for the script to report that it is
    // ready.
    for (int i = 0; i < 600 && !fs::exists("/tmp/fake-debootstrap.pid"); ++i) sh("sleep 0.05");
    ASSERT_TRUE(fs::exists(su)) << read_file("/tmp/build-run/out");
    // While it is made, the root is out of every other user's reach.
    EXPECT_EQ(mode_of(kStaging), "700 0");
    EXPECT_FALSE(fs::exists("/data/velm-e7u1"));
    auto [user, user_out] =
        sh("setpriv --reuid=65534 --regid=65534 --clear-groups " + su.string() + " 2>&1");
    // The file itself may be executed by everyone, so a failure here comes from the closed staging
    // directory above it.
    EXPECT_NE(user, 0) << user_out;

    const std::string sleeper = read_file("/tmp/fake-debootstrap.pid");
    ::kill(std::stoi(read_file("/tmp/build-run/pid")), sig);
    // Allows five more seconds if the first wait was too short; the comparison is there just to
    // run the sleep inside the condition. The session must be gone before the next check, because
    // the shell writes the status file after the build ends.
    ASSERT_TRUE(test::process_gone_soon(session) ||
                (sh("sleep 5").first == 0 && test::process_gone_soon(session)));
    EXPECT_EQ(read_file("/tmp/build-run/status"),
              std::to_string(VelmErrors::BUILD_INSTALL_ERROR.code) + "\n");
    const std::string out = read_file("/tmp/build-run/out");
    EXPECT_NE(out.find("已删除未完成的构建留下的根目录 " + kStaging.string()), std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string("velm: 任务被 ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                       " 中断, 已结束其子进程; 环境 e7u1 没有注册; 重新运行同一命令即可修复: "
                       "velm -b e7u1\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(test::process_alive(std::stoi(sleeper))) << "debootstrap's own child ended";
    EXPECT_FALSE(fs::exists(kStaging));
    EXPECT_FALSE(fs::exists("/data/velm-e7u1"));
    EXPECT_FALSE(fs::exists(kMarker));
    // The registry may be missing or present, as long as it does not mention the environment.
    EXPECT_FALSE(fs::exists(kRelease) && read_file(kRelease).find("e7u1") != std::string::npos);
    // Without this the second round would find the old pid file and go on before its own tree
    // exists.
    fs::remove("/tmp/fake-debootstrap.pid");
  }
}

// What an older release or a killed build left, at the root's own path or in the staging
// directory, is recognised by the next build, removed and said so; a registered root never is.
TEST_F(Admission, TheNextBuildReplacesWhatAnUnfinishedOneLeft) {
  Mirror mirror("status 404");
  write_params(mirror.url());
  // Leftovers are placed at both locations, and the log must report the removal of each.
  write_file("/data/velm-e7u1/var/cache/apt/archives/partial/libc6.deb", "half");
  write_file(kStaging / "velm-e7u1/usr/bin/su", "old");
  // The new attempt fails as well, after creating its target, so the checks below also cover the
  // removal of what this build made.
  FakeDebootstrap fake("mkdir -p \"$target/etc\" && exit 1\n");
  auto [status, out] = velm_build("e7u1");
  EXPECT_EQ(status, VelmErrors::BUILD_INSTALL_ERROR.code) << out;
  const std::string log = read_file(kLog);
  EXPECT_NE(log.find("已删除未完成的构建留下的根目录 " + kStaging.string()), std::string::npos)
      << log;
  EXPECT_NE(log.find("已删除未完成的构建留下的根目录 /data/velm-e7u1"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists("/data/velm-e7u1"));
  EXPECT_FALSE(fs::exists(kStaging));

  // Registered, it is an environment: the build refuses before it touches anything.
  write_file("/data/velm-e7u1/etc/os-release", "kept");
  // The directory is the same one as before, and this entry is what now protects it.
  write_file(kRelease, R"({"e7u1": "/data/velm-e7u1"})");
  EXPECT_EQ(velm_build("e7u1").first, VelmErrors::ALREADY_EXISTS.code);
  EXPECT_EQ(read_file("/data/velm-e7u1/etc/os-release"), "kept");
}

TEST_F(Admission, AMarkerHeldByARunningBuildStays) {
  write_params(refusing_url());
  // The output of flock is redirected because a background process that kept the captured pipe
  // open would hold up sh until the 30 seconds were over.
  auto [pid_status, pid] =
      sh("mkdir -p /var/lock; flock " + kMarker.string() + " sleep 30 >/dev/null 2>&1 & echo $!");
  for (int i = 0; i < 100 && !fs::exists(kMarker); ++i) sh("sleep 0.05");
  // The file appears before the lock on it is taken, so seeing it does not yet mean that it is
  // held.
  sh("sleep 0.2");
  auto [status, out] = velm_build("e7u1");
  EXPECT_EQ(status, VelmErrors::SINGLE_ERROR.code) << out;
  EXPECT_FALSE(fs::exists(kLog)) << "nothing logged";
  // The refused build must leave the marker, which belongs to the process that holds the lock.
  EXPECT_TRUE(fs::exists(kMarker));
  sh("kill " + pid);
}

TEST_F(Admission, ShadowOnlyMakesItsDirectoryAndRegistersIt) {
  // shadow is already registered, yet its build is not refused as that of e7u1 would be. The
  // comparison below expects its path to be replaced while the other entry, the order and the
  // indentation stay.
  write_file(kRelease, "{\n    \"shadow\": \"/old\",\n    \"e7\": \"/var/velm-e7\"\n}");
  write_file("/etc/velm/base/shadow", "{}");
  auto [status, out] = velm_build("shadow");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(fs::is_directory("/data/velm-shadow"));
  EXPECT_EQ(mode_of("/data/velm-shadow"), "700 0");
  EXPECT_EQ(read_file(kRelease),
            "{\n    \"shadow\": \"/data/velm-shadow\",\n    \"e7\": \"/var/velm-e7\"\n}");
  ASSERT_TRUE(fs::exists(kLog));
  // The log is created, but a build without trouble writes nothing to it.
  EXPECT_EQ(fs::file_size(kLog), 0u);
  EXPECT_FALSE(fs::exists(kMarker));
  // Again, on the existing directory.
  EXPECT_EQ(velm_build("shadow").first, 0);
}

TEST_F(Admission, ANonRootCallerIsRefusedFirst) {
  auto [status, out] = sh("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                          std::string(VELM_BIN) + " -b e7u1");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "错误：需要 root 权限\n");
  // Neither the marker nor the log exists, so the refusal came before the build took either.
  EXPECT_FALSE(fs::exists(kMarker));
  EXPECT_FALSE(fs::exists(kLog));
}

}  // namespace
}  // namespace velm
