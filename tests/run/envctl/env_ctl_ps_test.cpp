// `velm ps` as a user without privileges: the exact bytes it prints for each state of the
// running-container file, and what becomes of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "common/process/run.h"
#include "common/utils/path_manager.h"
#include "run/envctl/env_ctl.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"

namespace velm::test {
namespace {

const std::string kFile = PathManager::RUNNING_CONTAINERS_FILE;
// The setpriv command lines spell the same id as text; the two have to change together.
constexpr uid_t kUser = 65534;

// The columns are 45, 10 and 30 characters wide with one space after each; the owner comes last
// without padding.
const std::string kHeader =
    "NAME                                          PID        PACKAGE_NAME                   "
    "OWNER\n";
const std::string kRule = std::string(100, '-') + "\n";

// `velm ps` run as the unprivileged user: (status, stdout and stderr).
process::RunResult velm_ps_command() {
  return process::run(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VELM_BIN, "ps"});
}

// The listing with the unprivileged user's effective ids (the saved ones stay root's).
process::RunResult velm_ps() {
  // The group changes first, because after seteuid the process may no longer pick an arbitrary
  // group. The way back starts with the user id, which the saved root id permits.
  EXPECT_EQ(::setegid(kUser), 0);
  EXPECT_EQ(::seteuid(kUser), 0);
  std::string out = output_of([] { EnvCtl().ps(); });
  EXPECT_EQ(::seteuid(0), 0);
  EXPECT_EQ(::setegid(0), 0);
  // The listing ran inside this process, so there is no exit status to report and 0 stands in the
  // field.
  return {0, out};
}

// The file with `content`, owned by the user, mode 0666.
void user_file(const std::string& content) {
  write_file(kFile, content);
  ASSERT_EQ(::chown(kFile.c_str(), kUser, kUser), 0);
  // Set explicitly because the umask may have cut the mode the file was created with. An ASSERT
  // here ends this helper, not the test that called it.
  ASSERT_EQ(::chmod(kFile.c_str(), 0666), 0);
}

// Looks at a link itself and not at its target. A path that cannot be examined gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Ps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This runs before the per-test skip in SetUp, so it needs its own sandbox check to keep from
    // installing anything on a real system.
    if (in_sandbox()) OvconfFixture::install_library();
  }
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "works on the system's file in /tmp";
    // Tests put a directory, a FIFO or a link at this path as well as plain files; remove_all
    // takes them all, and removes a link without touching its target.
    std::filesystem::remove_all(kFile);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp skipped the test, so without this check a skipped run
    // would delete the system's real file.
    if (in_sandbox()) std::filesystem::remove_all(kFile);
  }
};

TEST_F(Ps, PrintsEachStateOfTheFileExactly) {
  struct Case {
    const char* what;
    std::string content;
    std::string out;
    std::string after = "";  // the file afterwards; "" for unchanged
  };
  // 13 characters of name plus 32 spaces fill the 45 of the first column; the pid takes 10 and the
  // package 30. With three separators and "root" that makes 92.
  const std::string row13 =
      "crun_abc_1234" + std::string(32, ' ') + " 4242       abc" + std::string(27, ' ') + " root\n";
  // Five characters more than the name column holds: the name is not cut, and the one separating
  // space still follows it.
  const std::string name50(50, 'n');
  const std::vector<Case> cases = {
      {"empty list", "[]", "当前没有正在运行的velm实例\n"},
      {"null", "null", "当前没有正在运行的velm实例\n"},
      {"empty object", "{}", "当前没有正在运行的velm实例\n"},
      {"zero", "0", "当前没有正在运行的velm实例\n"},
      {"one row of 92 characters",
       R"([{"name": "crun_abc_1234", "pid": "4242", "package_name": "abc", "owner": "root"}])",
       kHeader + kRule + row13},
      {"numeric pid prints as its text",
       R"([{"name": "crun_abc_1234", "pid": 4242, "package_name": "abc", "owner": "root"}])",
       kHeader + kRule + row13},
      {"a name of 50 characters pushes the rest right",
       R"([{"name": ")" + name50 + R"(", "pid": "1", "package_name": "p", "owner": "u"}])",
       kHeader + kRule + name50 + " 1          p" + std::string(29, ' ') + " u\n"},
      {"characters, not bytes",
       R"([{"name": "crun_中文应用_x", "pid": "7", "package_name": "中文应用", "owner": "用户"}])",
       kHeader + kRule + "crun_中文应用_x" + std::string(34, ' ') + " 7         " + " 中文应用" +
           std::string(26, ' ') + " 用户\n"},
      {"escaped text is shown decoded",
       R"([{"name": "crun_\u4e2d_1", "pid": "8", "package_name": "\u4e2d", "owner": "r"}])",
       kHeader + kRule + "crun_中_1" + std::string(37, ' ') + " 8         " + " 中" +
           std::string(29, ' ') + " r\n"},
      {"owner missing in the middle stops the table",
       R"([{"name": "a", "pid": "1", "package_name": "p", "owner": "u"},
           {"name": "b", "pid": "2", "package_name": "p"},
           {"name": "c", "pid": "3", "package_name": "p", "owner": "u"}])",
       kHeader + kRule + "a" + std::string(44, ' ') + " 1          p" + std::string(29, ' ') +
           " u\n获取运行实例信息时出错: 'owner'\n"},
      {"a record that is no object", R"([5])",
       kHeader + kRule + "获取运行实例信息时出错: a record is no object\n"},
      {"a non-empty object", R"({"a": 1})",
       kHeader + kRule + "获取运行实例信息时出错: the file does not hold a list of records\n"},
      {"a null name", R"([{"name": null, "pid": "1", "package_name": "p", "owner": "u"}])",
       kHeader + kRule + "获取运行实例信息时出错: 'name' holds no value for a column\n"},
      {"a list as pid", R"([{"name": "a", "pid": [1], "package_name": "p", "owner": "u"}])",
       kHeader + kRule + "获取运行实例信息时出错: 'pid' holds no value for a column\n"},
      {"an empty file is reset", "", "容器信息文件格式错误: expecting value: line 1 column 1\n",
       "[]"},
      {"malformed text is reset", "[{\"name\": \"a\",\n  \"pid\" 5}]",
       "容器信息文件格式错误: expecting ':': line 2 column 9\n", "[]"},
      {"text that is no UTF-8 is a read error, not reset", "[\"\xff\"]",
       "读取容器信息文件时出错: " + kFile + " is not valid UTF-8 text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    user_file(c.content);
    const auto r = velm_ps();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, c.out);
    EXPECT_EQ(read_file(kFile), c.after.empty() ? c.content : c.after);
    // Holds after a reset too: the rewritten file keeps its mode, so other users can still write
    // it.
    EXPECT_EQ(mode_of(kFile), 0666u);
  }
  // After a reset the next listing finds no instance.
  user_file("{");
  // This call meets the broken text and resets the file; the one after it reads the "[]" left
  // behind.
  velm_ps();
  EXPECT_EQ(velm_ps().output, "当前没有正在运行的velm实例\n");
}

TEST_F(Ps, FilesItCannotUseAreReportedAndLeftAlone) {
  EXPECT_EQ(velm_ps().output, "未找到容器信息文件，请先运行velm应用\n");
  EXPECT_FALSE(fs::exists(kFile)) << "the listing created the file";

  // Root's own file, unreadable to the user.
  write_file(kFile, "[]");
  ::chmod(kFile.c_str(), 0600);
  // The file belongs to root with mode 0600, so the effective ids set in velm_ps are what make the
  // read fail.
  EXPECT_EQ(velm_ps().output,
            "读取容器信息文件时出错: cannot read " + kFile + ": Permission denied\n");
  fs::remove(kFile);

  fs::create_directory(kFile);
  EXPECT_EQ(velm_ps().output,
            "读取容器信息文件时出错: cannot read " + kFile + ": Is a directory\n");
  fs::remove(kFile);

  // A FIFO nobody writes to: reported at once, not waited on.
  ASSERT_EQ(::mkfifo(kFile.c_str(), 0666), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(velm_ps().output,
            "读取容器信息文件时出错: " + kFile + " is not a regular file: Invalid argument\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// An empty target makes the listing attempt its reset, and the link stands where the reset would
// write. Two messages are expected: the format error, then the refusal to write.
TEST_F(Ps, TheResetNeverWritesThroughALink) {
  TempDir dir;
  const std::string target = (dir / "target").string();
  ::chmod(dir.path().c_str(), 0777);
  user_file("");
  // A rename keeps owner and mode, so the user could write the target directly; what stops the
  // reset is the link and not a missing permission.
  fs::rename(kFile, target);
  ASSERT_EQ(::symlink(target.c_str(), kFile.c_str()), 0);
  // lchown changes the link itself, where chown would follow it and change the target.
  ASSERT_EQ(::lchown(kFile.c_str(), kUser, kUser), 0);
  const auto r = velm_ps();
  EXPECT_EQ(r.output,
            "容器信息文件格式错误: expecting value: line 1 column 1\n"
            "获取运行实例信息时出错: refusing the link " +
                kFile + " in a directory that others can write (record " + kFile +
                "): Too many levels of symbolic links\n");
  // Still empty and not "[]", which shows that the reset did not reach the target.
  EXPECT_EQ(read_file(target), "");
  EXPECT_TRUE(fs::is_symlink(kFile));
  // Reads still follow it.
  write_file(target, "[]");
  EXPECT_EQ(velm_ps().output, "当前没有正在运行的velm实例\n");
}

// Runs the built program in a process of its own, so argument handling and exit status are covered
// too, not just the method.
TEST_F(Ps, TheCommandPrintsTheSameBytes) {
  auto r = velm_ps_command();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "未找到容器信息文件，请先运行velm应用\n");
  user_file(
      R"([{"name": "crun_abc_1234", "pid": "4242", "package_name": "abc", "owner": "root"}])");
  r = velm_ps_command();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, kHeader + kRule + "crun_abc_1234" + std::string(32, ' ') + " 4242" +
                          std::string(7, ' ') + "abc" + std::string(27, ' ') + " root\n");
}

// The caller gets the parsed value unchanged, with the numeric pid and the extra field "x" kept,
// and null stays null. A missing file, or a record that breaks off the table, gives an empty list
// instead. The printed text is captured and dropped here.
TEST_F(Ps, ReturnsTheValueReadOrAnEmptyList) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(EnvCtl().ps(), Json::array());
  write_file(kFile, "null");
  EXPECT_EQ(EnvCtl().ps(), Json(nullptr));
  const std::string doc = R"([{"name": "a", "pid": 1, "package_name": "p", "owner": "u", "x": 2}])";
  write_file(kFile, doc);
  EXPECT_EQ(EnvCtl().ps(), json_loads(doc));
  // The record has a name but no pid, so the table fails on it and the value already read is not
  // returned.
  write_file(kFile, R"([{"name": "a"}])");
  EXPECT_EQ(EnvCtl().ps(), Json::array());
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace velm::test
