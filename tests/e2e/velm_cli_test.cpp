// The front end as a process: its forms, its exit statuses, and its start-up binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <vector>

#include "common/errors/errors.h"
#include "common/process/shell_quote.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"

namespace velm::test {
namespace {

// Starts the front-end binary as a child process for each command line and checks the exit status
// and the text it writes. Command lines pass through a shell, so a test can append redirections to
// its arguments. Where the two output streams must be told apart, streams sends standard error to
// a temporary file and returns both texts, while velm returns the status and what sh captured. The
// tests work on fixed paths such as the configuration directory and the container file, so those
// that need a certain state there set it up first, and the fixture skips outside the sandbox.
std::pair<int, std::string> velm(const std::string& args) {
  return sh(std::string(VELM_BIN) + " " + args);
}

class VelmCli : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here, so outside the sandbox neither the library is installed nor the
  // test body run. Installing before each test matters because
  // WithoutTheSettingsLibraryNothingRuns removes the library and does not put it back.
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "needs the sandbox";
    OvconfFixture::install_library();
  }
};

TEST_F(VelmCli, HelpListsTheFormsThatExist) {
  auto [status, out] = velm("--help");
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("restore"), std::string::npos) << out;
  EXPECT_NE(out.find("clear"), std::string::npos) << out;
  // An empty command line counts as success, unlike a form that lacks its arguments, which is an
  // argument error.
  EXPECT_EQ(velm("").first, 0);
  // run parses alone; its help is still its own.
  auto [run_status, run_help] = velm("run --help");
  EXPECT_EQ(run_status, 0);
  EXPECT_NE(run_help.find("--redirect_io"), std::string::npos) << run_help;
}

// (status, standard output, standard error) of one command line.
struct Streams {
  int status;
  std::string out;
  std::string err;
};

// Standard error is read back while the return value is built, before dir is destroyed and takes
// the file with it. The redirection is appended after args, so args must not end in something that
// would detach it from the command, such as a trailing "&".
Streams streams(const std::string& args) {
  TempDir dir{"velm-cli"};
  const std::string err = (dir / "err").string();
  auto [status, out] = sh(std::string(VELM_BIN) + " " + args + " 2>" + process::shell_quote(err));
  return {status, out, read_file(err)};
}

TEST_F(VelmCli, VersionNamesThePackageVersionAndTheCommit) {
  for (const char* flag : {"--version", "-V"}) {
    const Streams r = streams(flag);
    EXPECT_EQ(r.status, 0) << flag << r.err;
    // regex_match must cover the whole output, so an extra line or a missing final newline fails.
    // "velm 1.2-3 (commit abc123)" followed by one newline would pass.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(velm [0-9][^ ]* \(commit [^ )]+\)\n)")))
        << flag << ": " << r.out;
  }
}

// Every form's help shows its positionals, the words run takes unparsed included.
TEST_F(VelmCli, EachFormsHelpListsItsPositionals) {
  // Each row pairs the words put before --help with texts that must occur somewhere in the output.
  // The search is for substrings, so it pins neither their order nor their place. A nested form
  // such as "list files" is written as two words and goes to the shell as it stands.
  const std::pair<const char*, std::vector<const char*>> forms[] = {
      {"run", {"ENV-OR-PACKAGE PROGRAM [ARGS...]", "Positionals:", "PROGRAM"}},
      {"import", {"Positionals:", "args"}},
      {"trial", {"Positionals:", "env", "package"}},
      {"stop", {"Positionals:", "package"}},
      {"cp", {"Positionals:", "src", "dest"}},
      {"restore", {"Positionals:", "env", "paths"}},
      {"clear", {"Positionals:", "env", "packages"}},
      {"search", {"Positionals:", "keyword"}},
      {"list files", {"Positionals:", "package"}},
      {"list size", {"Positionals:", "package"}},
  };
  for (const auto& [form, words] : forms) {
    const Streams r = streams(std::string(form) + " --help");
    EXPECT_EQ(r.status, 0) << form;
    for (const char* word : words) {
      EXPECT_NE(r.out.find(word), std::string::npos) << form << " lacks " << word << ":\n" << r.out;
    }
  }
}

// Two jobs on one command line: refused with both named, before anything runs.
TEST_F(VelmCli, ConflictingJobsAreRefusedBeforeAnythingRuns) {
  // The first two rows give the same pair in both orders, so the refusal must not depend on which
  // option comes first. In the rows with -e shadow, the environment belongs to -i, and the
  // conflict to be named is between -i and the other job.
  const std::pair<const char*, std::pair<const char*, const char*>> rows[] = {
      {"-P foo -b shadow", {"-P", "-b"}},
      {"-b shadow -P foo", {"-P", "-b"}},
      {"-e shadow -i /tmp/x.deb -P foo", {"-i", "-P"}},
      {"-b shadow list", {"-b", "list"}},
      {"-P foo ps", {"-P", "ps"}},
      {"-e shadow -i /tmp/x.deb -b shadow", {"-i", "-b"}},
  };
  // Removed up front so that the directory's existence after the loop can only come from one of
  // these rows.
  fs::remove_all("/var/log/velm");
  for (const auto& [args, names] : rows) {
    const Streams r = streams(args);
    EXPECT_EQ(r.status, VelmErrors::ARGS_ERROR.code) << args << ": " << r.out << r.err;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(r.err.find(names.first), std::string::npos) << args << ": " << r.err;
    EXPECT_NE(r.err.find(names.second), std::string::npos) << args << ": " << r.err;
    // Exactly one newline means a one-line refusal, without a usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
  }
  // No job began: none made its log.
  EXPECT_FALSE(fs::exists("/var/log/velm")) << "a job ran";
}

TEST_F(VelmCli, AnEnvironmentWithoutAnInstallIsAnArgumentError) {
  // The environment option is tried alone, before a form and before another option. The message
  // must mention -i, the option that gives the environment something to do.
  for (const char* args : {"-e shadow", "-e shadow list", "--env shadow --chroot"}) {
    const Streams r = streams(args);
    EXPECT_EQ(r.status, VelmErrors::ARGS_ERROR.code) << args << ": " << r.out << r.err;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(r.err.find("-i"), std::string::npos) << args << ": " << r.err;
  }
}

TEST_F(VelmCli, AnUnknownEnvironmentSaysHowToListAndBuildThem) {
  // Without the configuration directory there is no registry, so every environment name is
  // unknown.
  fs::remove_all("/opt/velm-applications/config");
  const Streams r = streams("clear nosuch some-package");
  EXPECT_EQ(r.status, VelmErrors::RELEASE_NOT_EXIST.code) << r.err;
  EXPECT_NE(r.err.find(VelmErrors::RELEASE_NOT_EXIST.message), std::string::npos) << r.err;
  const std::string hint = "`velm list envs`";
  // This has to be fatal: if the hint were absent, find and rfind on the next line would both
  // return npos and compare equal.
  ASSERT_NE(r.err.find(hint), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(hint), r.err.rfind(hint)) << "said twice: " << r.err;
  EXPECT_NE(r.err.find("`velm -b NAME`"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// What failed goes to standard error; standard output keeps only what was done.
TEST_F(VelmCli, FailuresOfTheInstanceFormsGoToStandardError) {
  // Puts stop into the case of a missing container file, whatever an earlier test left there.
  fs::remove("/tmp/velm-running-containers.json");
  const std::pair<const char*, const char*> rows[] = {
      {"stop nosuch", "未找到容器信息文件"},
      {"cp /srv/a /srv/b", "错误: 源路径和目标路径都是普通路径"},
      {"cp e7:etc/hosts /srv/x", "错误: 不支持的环境 'e7'"},
  };
  for (const auto& [args, text] : rows) {
    const Streams r = streams(args);
    // The exact code is left open here; the rows pin that the form fails and which stream carries
    // the reason.
    EXPECT_NE(r.status, 0) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(r.err.find(text), std::string::npos) << args << ": " << r.err;
  }
  // The file now exists but breaks off inside its first object, which ps must report differently
  // from a missing file.
  write_file("/tmp/velm-running-containers.json", "[{");
  const Streams ps = streams("ps");
  EXPECT_EQ(ps.out, "");
  EXPECT_NE(ps.err.find("容器信息文件格式错误"), std::string::npos) << ps.err;
  fs::remove("/tmp/velm-running-containers.json");
}

TEST_F(VelmCli, MalformedCommandLinesExitWithTheArgumentError) {
  // These rows lack an argument or name something unknown: "restore e7u1" has no path and "run
  // e7u1" no program. "clear" fails for want of an environment, whereas "clear e7u1" parses and
  // gets as far as the registry, as the next test shows.
  for (const char* args : {"restore", "restore e7u1", "no-such-form", "--no-such-option", "clear",
                           "run", "run e7u1", "run --no-such-option e7u1 /bin/true"}) {
    auto [status, out] = velm(args);
    EXPECT_EQ(status, VelmErrors::ARGS_ERROR.code) << args << ": " << out;
    EXPECT_FALSE(out.empty()) << args;
  }
}

// A failed job exits with its registry code and says why on stderr, once.
TEST_F(VelmCli, AJobErrorExitsWithItsRegistryCodeAndSaysSo) {
  const std::string registry = "/opt/velm-applications/config/release.json";
  struct Row {
    const char* name;
    std::optional<std::string> release_json;  // absent: no file; "/": a directory in its place
    const char* args;
    // Supplies both expectations: its code is the exit status and its message must appear on
    // standard error.
    ErrorEntry error;
  };
  // The rows separate an environment that is not there from a registry that cannot be used. An
  // empty string as base path is valid data that counts as no environment, while a number in the
  // same place makes the registry itself damaged.
  const Row rows[] = {
      {"no release.json", std::nullopt, "clear e7u1 some-package", VelmErrors::RELEASE_NOT_EXIST},
      {"an environment name that climbs", R"({"e7u1": "/"})", "clear ../../x some-package",
       VelmErrors::RELEASE_NOT_EXIST},
      // A damaged registry is refused by name, never read as one without environments.
      {"truncated", R"({"e7u1": "/opt/ve)", "clear e7u1 some-package",
       VelmErrors::CONFIG_FILE_ERROR},
      {"empty", "", "clear e7u1 some-package", VelmErrors::CONFIG_FILE_ERROR},
      {"an empty base path", R"({"e7u1": ""})", "clear e7u1", VelmErrors::RELEASE_NOT_EXIST},
      {"a list", "[]", "clear e7u1 some-package", VelmErrors::CONFIG_FILE_ERROR},
      {"a number as base path", R"({"e7u1": 5})", "clear e7u1", VelmErrors::CONFIG_FILE_ERROR},
      {"not UTF-8", "{\"e7u1\": \"\xFF\"}", "clear e7u1", VelmErrors::CONFIG_FILE_ERROR},
      {"a directory", "/", "clear e7u1", VelmErrors::CONFIG_FILE_ERROR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // remove_all rather than remove, because a row can put a directory at this path.
    std::filesystem::remove_all(registry);
    // An absent optional does not compare equal to "/" and is false in the next condition, so that
    // row writes nothing. An empty string is a present value and writes an empty file, which is
    // the damaged case and not the missing one.
    if (row.release_json == "/") {
      std::filesystem::create_directories(registry);
    } else if (row.release_json) {
      write_file(registry, *row.release_json);
    }
    // The order of the redirections matters: standard error first takes over the captured pipe,
    // then standard output is discarded. Reversed, both would go to /dev/null.
    auto [status, err] = velm(std::string(row.args) + " 2>&1 >/dev/null");
    EXPECT_EQ(status, row.error.code) << err;
    EXPECT_NE(err.find(row.error.message), std::string::npos) << err;
    // Equal first and last positions mean a single occurrence. They would also be equal if the
    // message were missing, which the check above rules out.
    EXPECT_EQ(err.find(row.error.message), err.rfind(row.error.message)) << "said twice: " << err;
  }
  std::filesystem::remove_all(registry);
}

// Every reader of a damaged record refuses it with the configuration error, naming the file and
// the parser's reason, and leaves it as it is; a missing file is no entries.
TEST_F(VelmCli, DamagedRecordsAreRefusedByName) {
  const std::string install_json = "/opt/velm-applications/config/install.json";
  const std::string release_json = "/opt/velm-applications/config/release.json";
  const std::string records = R"({"velm-cut": {"version": "1.0", "base_env": "e7u1"}})";
  const std::string registry = R"({"e7u1": "/var/velm-e7u1"})";
  struct Row {
    const char* args;
    std::string install, release;  // the files' contents; "-": no file
    const std::string* damaged;    // the file named in the refusal; nullptr: none
    int status;
    const char* out = "";  // the start of standard output
  };
  // Cutting the texts makes them end inside a JSON value: 20 characters of records give
  // {"velm-cut": {"versi and 9 of registry give {"e7u1": with nothing after it. An empty string
  // stands for an existing file of no bytes. The damaged rows spoil one file at a time, so the
  // refusal has to name the right one.
  const Row rows[] = {
      {"list", records.substr(0, 20), registry, &install_json, 25},
      {"list", "", registry, &install_json, 25},
      {"search velm", records.substr(0, 20), registry, &install_json, 25},
      {"list files velm-cut", records.substr(0, 20), registry, &install_json, 25},
      {"list size velm-cut", "", registry, &install_json, 25},
      {"-P velm-cut", records.substr(0, 20), registry, &install_json, 25},
      {"run velm-cut /bin/true", records.substr(0, 20), "-", &install_json, 25},
      {"list envs", records, registry.substr(0, 9), &release_json, 25},
      {"list envs", records, "", &release_json, 25},
      {"-P velm-cut", records, "", &release_json, 25},
      {"run e7u1 /bin/true", records, registry.substr(0, 9), &release_json, 25},
      {"run velm-cut /bin/true", records, "", &release_json, 25},
      // Missing files: no entries.
      {"list envs", "-", "-", nullptr, 0, ""},
      {"search velm", "-", "-", nullptr, 0, ""},
      {"-P velm-cut", "-", "-", nullptr, 0, "应用包: velm-cut未安装"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.args) + " | install.json " + row.install + " | release.json " +
                 row.release);
    for (const auto& [path, content] :
         {std::pair{install_json, row.install}, {release_json, row.release}}) {
      // Removing first makes "-" mean no file, even when the previous row wrote one.
      std::filesystem::remove(path);
      if (content != "-") write_file(path, content);
    }
    const std::string err_file = "/tmp/velm-cli-err";
    // Standard input is already at its end, so a command that reads from it cannot wait for a
    // terminal.
    auto [status, out] = velm(std::string(row.args) + " </dev/null 2>" + err_file);
    const std::string err = read_file(err_file);
    EXPECT_EQ(status, row.status) << out << err;
    // rfind with position 0 tests for a prefix. An empty prefix matches whatever was printed, so
    // for damaged rows the empty output is checked separately below.
    EXPECT_EQ(out.rfind(row.out, 0), 0u) << out;
    if (row.damaged) {
      // The text is compared up to the opening parenthesis, where the parser's reason starts; that
      // reason varies with the damage and is not pinned.
      EXPECT_NE(err.find(std::string(VelmErrors::CONFIG_FILE_ERROR.message) + ": " + *row.damaged +
                         ": not valid JSON ("),
                std::string::npos)
          << err;
      EXPECT_EQ(out, "") << "a damaged record listed as empty";
    }
    // Nothing changed: the records as they were, nothing kept aside.
    for (const auto& [path, content] :
         {std::pair{install_json, row.install}, {release_json, row.release}}) {
      if (content == "-") {
        // A command that finds no file must not create one either.
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
      } else {
        EXPECT_EQ(read_file(path), content) << path;
      }
      EXPECT_FALSE(std::filesystem::exists(path + ".corrupt")) << path;
    }
  }
  // The records sit at fixed paths, so they are removed for the tests that follow.
  std::filesystem::remove(install_json);
  std::filesystem::remove(release_json);
}

TEST_F(VelmCli, ShadowPurgeIsRefusedWithItsText) {
  auto [status, out] = velm("clear shadow");
  // The refusal still exits with 0, so the text is what distinguishes it; it is compared whole,
  // with its newline.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "shadow 环境下的velm的base环境由宿主环境提供，无法直接删除包\n");
}

TEST_F(VelmCli, RestoreOfARelativePathSkipsIt) {
  auto [status, out] = velm("restore e7u1 etc/hosts </dev/null");
  // A skipped path is not a failure of the job: the status stays 0 and the message names the path
  // as it was given.
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("要恢复的文件必须提供绝对路径,跳过该文件etc/hosts"), std::string::npos) << out;
}

TEST_F(VelmCli, WithoutTheSettingsLibraryNothingRuns) {
  // "clear shadow" needs no registry entry and prints a known text when the library is present.
  // That text being absent here shows that the program stopped before it reached the job. The
  // SetUp of the next test installs the library again.
  OvconfFixture::uninstall_library();
  auto [status, out] = velm("clear shadow");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.find("shadow 环境下"), std::string::npos) << out;
  EXPECT_NE(out.find("libovconf2"), std::string::npos) << out;
}

}  // namespace
}  // namespace velm::test
