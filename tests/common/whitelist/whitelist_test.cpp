// The whitelist actions in the sandbox: the entry guard, each action's main paths and its
// messages, and items of the wrong type.
#include "common/whitelist/whitelist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "support/support.h"

namespace velm::test {
namespace {

using ::testing::ElementsAre;

// Runs WhiteList actions against a whitelist file that each test writes itself, and checks what
// they do to the file system and what they print. The usual path is whitelist() to store the
// entries, a WhiteList object for one package, then captured() around an action to collect its
// messages. The PPD action also reads an install record at kInstallJson to learn which files
// belong to a package. Scratch files live below kWork, but the whitelist, the record and the
// command wrappers sit at fixed system paths, so the tests must not run at the same time.
const std::string kWhite = "/etc/velm/whitelist/white";
const std::string kInstallJson = "/opt/velm-applications/config/install.json";
const std::string kWork = "/srv/wl";

// An action has to finish before the capture is read, so it comes in as a function and not as a
// result.
std::string captured(const std::function<void()>& action) {
  ::testing::internal::CaptureStdout();
  action();
  return ::testing::internal::GetCapturedStdout();
}

class WhiteListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "changes /etc, /opt and /srv";
    // A run that was cut short may have left files here, so the directory is emptied at the start
    // as well as at the end.
    fs::remove_all(kWork);
    fs::create_directories(kWork);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp skipped the test, so without this check the removals
    // below would hit real system paths.
    if (!in_sandbox()) return;
    fs::remove_all(kWork);
    fs::remove(kWhite);
    fs::remove(kInstallJson);
    fs::remove_all("/opt/velm/usr/bin");
  }
  static void whitelist(const Json& content) { write_file(kWhite, json_dumps(content)); }
};

// What each guarded action leaves behind when it runs with the full entry of the table.
struct Effect {
  const char* action;
  std::function<void(WhiteList&)> run;
  // True if the action left its trace, which for the two removing actions means that the file is
  // gone.
  std::function<bool()> seen;
};

TEST_F(WhiteListTest, GuardedActionsRunOnlyForAPackageWithAnEntry) {
  const std::string cups = "/opt/system/resource/cups/wl-guard.ppd";
  // Each action finds one item of its own in this entry, so every effect can show up. The empty
  // ppd_redirect is enough to switch the PPD rewrite on, in base-name mode.
  const Json full = {
      {"services", {"wl-guard.service"}},
      {"install_remove_files", {kWork + "/install-rm"}},
      {"remove_files", {kWork + "/remove-rm"}},
      {"command", {"wl-guard"}},
      {"symbol_link", {kWork + "/link"}},
      {"copy_files", {{{"source", kWork + "/src"}, {"target", kWork + "/dst"}}}},
      {"ppd_redirect", Json::object()},
      {"cmdline", {"touch " + kWork + "/cmdline-ran"}},
      {"cups_filters", {"/usr/lib/cups/filter/wl"}},
  };
  // systemctl is asked through PATH; this one records what it was asked.
  write_file(kWork + "/bin/systemctl", "#!/bin/sh\necho \"$@\" >> " + kWork + "/systemctl.log\n");
  fs::permissions(kWork + "/bin/systemctl", fs::perms(0755));
  const std::string old_path = getenv("PATH");
  // The stub's directory goes in front and the old PATH stays behind it, so the other tools are
  // still found. PATH belongs to the whole process and is put back at the end of the test.
  setenv("PATH", (kWork + "/bin:" + old_path).c_str(), 1);

  const std::vector<Effect> effects = {
      {"update_services", [](WhiteList& w) { w.update_services(); },
       [] { return fs::exists(kWork + "/systemctl.log"); }},
      {"install_remove_files", [](WhiteList& w) { w.install_remove_files(); },
       [] { return !fs::exists(kWork + "/install-rm"); }},
      {"remove_files", [](WhiteList& w) { w.remove_files(); },
       [] { return !fs::exists(kWork + "/remove-rm"); }},
      {"update_bin_files", [](WhiteList& w) { w.update_bin_files(); },
       [] { return fs::exists("/opt/velm/usr/bin/wl-guard"); }},
      {"create_symbol_link", [](WhiteList& w) { w.create_symbol_link(); },
       [] { return fs::is_symlink(kWork + "/link"); }},
      {"update_copy_files", [](WhiteList& w) { w.update_copy_files(); },
       [] { return fs::exists(kWork + "/dst"); }},
      {"update_ppd_filters", [](WhiteList& w) { w.update_ppd_filters(); },
       [&] { return read_file(cups) == "*cupsFilter: \"a/b 0 f\"\n"; }},
      {"update_cmdline", [](WhiteList& w) { w.update_cmdline(); },
       [] { return fs::exists(kWork + "/cmdline-ran"); }},
  };
  struct State {
    const char* name;
    std::optional<std::string> file;  // raw text; absent: no whitelist file
    bool runs;
    std::optional<Json> filters;  // get_cups_white_filters
  };
  // The package name must match exactly, so neither "wl-pkg2" nor "WL-PKG" lends its entry to
  // "wl-pkg". An empty entry runs no action but still gives an empty filter list, while a stored
  // null gives no list at all.
  const std::vector<State> states = {
      {"no file", std::nullopt, false, std::nullopt},
      {"broken file", "{\"wl-pkg\": ", false, std::nullopt},
      {"not an object", "[\"wl-pkg\"]", false, std::nullopt},
      {"null entry", R"({"wl-pkg": null})", false, std::nullopt},
      {"another name", json_dumps(Json{{"wl-pkg2", full}, {"WL-PKG", full}}), false, std::nullopt},
      {"empty entry", R"({"wl-pkg": {}})", false, Json::array()},
      {"stored null filters", R"({"wl-pkg": {"cups_filters": null}})", false, std::nullopt},
      {"full entry", json_dumps(Json{{"wl-pkg", full}}), true, full["cups_filters"]},
  };
  for (const auto& state : states) {
    // Eight states times eight actions make 64 rounds, and each one sets up everything again so
    // that no trace of an earlier action is taken for its own.
    for (const auto& effect : effects) {
      SCOPED_TRACE(std::string(state.name) + ": " + effect.action);
      // The "no file" state depends on this, since the round before may have written one.
      fs::remove(kWhite);
      if (state.file) write_file(kWhite, *state.file);
      fs::remove_all(kWork + "/dst");
      fs::remove(kWork + "/link");
      fs::remove(kWork + "/systemctl.log");
      fs::remove(kWork + "/cmdline-ran");
      fs::remove_all("/opt/velm/usr/bin");
      write_file(kWork + "/install-rm", "");
      write_file(kWork + "/remove-rm", "");
      write_file(kWork + "/src", "copied");
      write_file(cups, "*cupsFilter: \"a/b 0 /x/f\"\n");
      // The PPD action takes its file list from this record; the whitelist entry only says whether
      // and how to rewrite.
      write_file(kInstallJson, json_dumps(Json{{"wl-pkg", {{"file", {cups}}}}}));
      // The object is built after the files are in place, so it makes no difference whether it
      // reads them now or when the action runs.
      WhiteList w("wl-pkg", "e7");
      effect.run(w);
      // Equality checks both directions: a full entry must have its effect, and the other states
      // must have none.
      EXPECT_EQ(effect.seen(), state.runs);
    }
    SCOPED_TRACE(state.name);
    EXPECT_EQ(WhiteList("wl-pkg").get_cups_white_filters(), state.filters);
  }
  setenv("PATH", old_path.c_str(), 1);
}

TEST_F(WhiteListTest, RemovedPathsAreEachOneWord) {
  // Each name breaks a carelessly built shell line in its own way: a blank splits it, an
  // apostrophe opens a quote, "*" would take the file "other" along and $(touch boom) would run.
  const std::vector<std::string> names = {"with blank", "it's", "naïve", "*", "$(touch boom)"};
  for (const auto& n : names) write_file(kWork + "/" + n, "x");
  write_file(kWork + "/other", "stays");
  Json paths = Json::array();
  for (const auto& n : names) paths.push_back(kWork + "/" + n);
  paths.push_back("");
  paths.push_back(5);
  paths.push_back(nullptr);
  // The second key holds a text instead of a list on purpose; the last part of the test uses it.
  whitelist({{"wl-pkg", {{"remove_files", paths}, {"install_remove_files", "/srv"}}}});
  ::setenv("VELM_UNUSED", "", 1);
  const auto old_cwd = fs::current_path();
  // A "boom" made by a leaked command would land in the working directory, which is why the check
  // below looks in kWork.
  fs::current_path(kWork);  // rm -rf '' there deletes nothing either
  WhiteList w("wl-pkg");
  const std::string out = captured([&] { w.remove_files(); });
  fs::current_path(old_cwd);
  // The empty text is passed over without a message, while the number and the null are each
  // reported and do not stop the rest. A null is printed as None.
  EXPECT_EQ(out, "删除文件 5 失败: not a text: 5\n删除文件 None 失败: not a text: None\n");
  for (const auto& n : names) EXPECT_FALSE(fs::exists(kWork + "/" + n)) << n;
  EXPECT_EQ(read_file(kWork + "/other"), "stays");
  EXPECT_FALSE(fs::exists(kWork + "/boom"));

  // A text where a list belongs is never taken letter by letter.
  EXPECT_EQ(captured([&] { w.install_remove_files(); }),
            "删除文件 /srv 失败: not a list: '/srv'\n");
  // Taken letter by letter, "/srv" would begin with a lone "/", and nothing here would be left.
  EXPECT_TRUE(fs::exists(kWork + "/other"));
}

TEST_F(WhiteListTest, LinksIntoTheEnvironment) {
  fs::create_directories(kWork + "/dir");
  fs::create_directories(kWork + "/ro");
  // A read-only mount stops even root, which permission bits would not do.
  ASSERT_EQ(sh("mount -t tmpfs -o ro tmpfs " + kWork + "/ro").first, 0);
  // In order: parents that do not exist yet, a path already taken, doubled and trailing slashes, a
  // wrong type, and a place where no link can be made.
  whitelist({{"wl-pkg",
              {{"symbol_link",
                {kWork + "/a/b/c", kWork + "/dir", kWork + "//app/", 7, kWork + "/ro/x"}}}}});
  WhiteList w("wl-pkg", "shadow");
  const std::string out = captured([&] { w.create_symbol_link(); });
  // Released before the checks, so that TearDown can delete the directory whatever they find.
  sh("umount " + kWork + "/ro");
  // The link points to its own path below the environment's merge directory, whose middle part is
  // the second constructor argument. The target need not exist.
  EXPECT_EQ(fs::read_symlink(kWork + "/a/b/c"),
            "/opt/velm-applications/shadow/merge" + kWork + "/a/b/c");
  // The "//app/" spelling is cleaned in both the link's place and its target.
  EXPECT_EQ(fs::read_symlink(kWork + "/app"),
            "/opt/velm-applications/shadow/merge" + kWork + "/app");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(kWork + "/dir")));
  // The three failures are reported in list order, and the links around them are still made.
  EXPECT_EQ(out, "错误：" + kWork +
                     "/dir 已经存在。\n无法创建软链接：not a text: 7\n无法创建软链接：Read-only "
                     "file system: '/opt/velm-applications/shadow/merge" +
                     kWork + "/ro/x' -> '" + kWork + "/ro/x'\n");

  // A parent that cannot be made ends the action.
  write_file(kWork + "/file", "");
  whitelist({{"wl-pkg", {{"symbol_link", {kWork + "/file/x", kWork + "/later"}}}}});
  EXPECT_THROW(WhiteList("wl-pkg", "e7").create_symbol_link(), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(kWork + "/later"));
}

TEST_F(WhiteListTest, CopiesCommandLinesAndUnits) {
  for (const char* n : {"a.txt", "b.txt", "c.log"}) write_file(kWork + "/src/" + n, n);
  fs::create_directories(kWork + "/into");
  // The first source is a pattern, which has to be expanded and copied into an existing directory.
  // The last two items lack a source or are no object at all.
  whitelist(
      {{"wl-pkg",
        {{"copy_files",
          {{{"source", kWork + "/src/*.txt"}, {"target", kWork + "/into"}},
           {{"source", kWork + "/src"}, {"target", kWork + "/fresh"}},
           {{"target", kWork + "/nowhere"}},
           "not an object"}},
         {"cmdline", {"echo hi | tr a-z A-Z > " + kWork + "/out; echo two >> " + kWork + "/out"}},
         {"services", {"x; touch " + kWork + "/mark", 5}}}}});
  WhiteList w("wl-pkg");
  const std::string out = captured([&] { w.update_copy_files(); });
  EXPECT_TRUE(fs::exists(kWork + "/into/a.txt"));
  EXPECT_TRUE(fs::exists(kWork + "/into/b.txt"));
  EXPECT_FALSE(fs::exists(kWork + "/into/c.log"));
  EXPECT_TRUE(fs::exists(kWork + "/fresh/c.log"));  // a missing target becomes the copy
  EXPECT_FALSE(fs::exists(kWork + "/nowhere"));
  // The text starts with the third item's failure, so the two good copies printed nothing.
  EXPECT_THAT(out, ::testing::StartsWith("copy 文件 None " + kWork + "/nowhere 失败: "));
  // An item that is no object has neither source nor target, so both are shown as None.
  EXPECT_THAT(out, ::testing::HasSubstr("\ncopy 文件 None None 失败: "));

  w.update_cmdline();
  // Command lines are meant to pass through a shell: the pipe, the redirections and the semicolon
  // all have to work to give this text.
  EXPECT_EQ(read_file(kWork + "/out"), "HI\ntwo\n");

  // The real systemctl, which restarts nothing here; the name never reaches a shell.
  w.update_services();
  EXPECT_FALSE(fs::exists(kWork + "/mark"));
}

TEST_F(WhiteListTest, CommandWrappers) {
  // Names that are no plain command name would run shell text on the host from the wrapper.
  whitelist({{"bar",
              {{"command",
                {"foo", "", "a/b", "..", "x..y", 3, "a;b", "x$(id)", "-h", ".", "two words",
                 "nl\nid", "ok_1.2+x@y"}}}}});
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;  // mode of a wrapper already there
    mode_t mode;
  };
  // The wrapper gains the execute bits that the umask allows, on top of its existing mode. A new
  // file under 022 starts as 0644 and adds 0111 to give 0755; an old 0600 becomes 0711. Under 077
  // only 0100 is added, so 0640 becomes 0740.
  const std::vector<Case> cases = {
      {022, std::nullopt, 0755}, {077, std::nullopt, 0700}, {022, 0600, 0711}, {077, 0640, 0740}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.existing.value_or(0)));
    fs::remove_all("/opt/velm/usr/bin");
    if (c.existing) {
      // The old text is longer than the new one, so a write that did not cut the file would leave
      // its tail behind.
      write_file("/opt/velm/usr/bin/foo", "old content that is longer than the new one ......\n");
      fs::permissions("/opt/velm/usr/bin/foo", fs::perms(*c.existing));
    }
    // The umask belongs to the whole process, so it is set only around the call and put back
    // before the checks.
    const mode_t old = ::umask(c.umask);
    const std::string out = captured([] { WhiteList("bar").update_bin_files(); });
    ::umask(old);
    // The quoted "$@" hands the caller's arguments on word for word, blanks included.
    EXPECT_EQ(read_file("/opt/velm/usr/bin/foo"), "#!/bin/bash\nvelm run bar foo \"$@\"\n");
    struct stat st {};
    ASSERT_EQ(::stat("/opt/velm/usr/bin/foo", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // Eleven of the thirteen items are refused, in list order; the two good names print nothing.
    EXPECT_EQ(out,
              "创建bin文件 /opt/velm/usr/bin/ 失败: not a command name: \n"
              "创建bin文件 /opt/velm/usr/bin/a/b 失败: not a command name: a/b\n"
              "创建bin文件 /opt/velm/usr/bin/.. 失败: not a command name: ..\n"
              "创建bin文件 /opt/velm/usr/bin/x..y 失败: not a command name: x..y\n"
              "创建bin文件 /opt/velm/usr/bin/3 失败: not a text: 3\n"
              "创建bin文件 /opt/velm/usr/bin/a;b 失败: not a command name: a;b\n"
              "创建bin文件 /opt/velm/usr/bin/x$(id) 失败: not a command name: x$(id)\n"
              "创建bin文件 /opt/velm/usr/bin/-h 失败: not a command name: -h\n"
              "创建bin文件 /opt/velm/usr/bin/. 失败: not a command name: .\n"
              "创建bin文件 /opt/velm/usr/bin/two words 失败: not a command name: two words\n"
              "创建bin文件 /opt/velm/usr/bin/nl\nid 失败: not a command name: nl\nid\n");
    EXPECT_EQ(read_file("/opt/velm/usr/bin/ok_1.2+x@y"),
              "#!/bin/bash\nvelm run bar ok_1.2+x@y \"$@\"\n");
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator("/opt/velm/usr/bin")) {
      made.push_back(e.path().filename().string());
    }
    std::sort(made.begin(), made.end());
    // The listing catches what the messages cannot: a refused name that made a file or a
    // subdirectory all the same.
    EXPECT_THAT(made, ElementsAre("foo", "ok_1.2+x@y"));
  }
  whitelist({{"bar", {{"command", Json::array()}}}});
  fs::remove_all("/opt/velm/usr/bin");
  WhiteList("bar").update_bin_files();
  // With no command to wrap, not even the directory is created.
  EXPECT_FALSE(fs::exists("/opt/velm/usr/bin"));
}

TEST_F(WhiteListTest, ExportedPpdFilesOfTheRecord) {
  const std::string dir = "/opt/system/resource/cups";
  const std::string filter = "*cupsFilter: \"a/b 0 /opt/drv/f\"\n";
  for (const char* n : {"a.ppd", "b.PPD", "c.ppd.gz", "d.ppd"}) write_file(dir + "/" + n, filter);
  write_file("/srv/wl/e.ppd", filter);
  // The link's name fits, but its target does not exist, so there is nothing to rewrite behind it.
  fs::create_symlink(dir + "/missing.ppd", dir + "/dangling.ppd");
  // The entry with "sibling" begins with the same text as the directory but lies outside it, so a
  // bare prefix test would take it in. d.ppd comes last to show that the odd items before it do
  // not end the loop.
  const Json files = {dir + "/a.ppd",        dir + "/b.PPD",        dir + "/c.ppd.gz",
                      "/srv/wl/e.ppd",       dir + "/dangling.ppd", 9,
                      dir + "sibling/x.ppd", dir + "/d.ppd"};
  write_file(kInstallJson, json_dumps(Json{{"drv", {{"file", files}}}}));
  struct Case {
    Json redirect;  // the entry's "ppd_redirect"; null: absent
    std::string a;  // a.ppd afterwards
  };
  // Without the key nothing is touched. An empty object or only one of the two texts gives base
  // names, and both together replace the prefix: /opt/drv/f becomes /usr/lib/cups/filter/f.
  const std::vector<Case> cases = {
      {nullptr, filter},
      {Json::object(), "*cupsFilter: \"a/b 0 f\"\n"},
      {{{"toReplace", "/opt/drv/"}}, "*cupsFilter: \"a/b 0 f\"\n"},
      {{{"toReplace", "/opt/drv/"}, {"replaceTo", "/usr/lib/cups/filter/"}},
       "*cupsFilter: \"a/b 0 /usr/lib/cups/filter/f\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect.dump());
    // Only these two files are expected to change, so only they are put back between the rows.
    write_file(dir + "/a.ppd", filter);
    write_file(dir + "/d.ppd", filter);
    Json entry = Json::object();
    if (!c.redirect.is_null()) entry["ppd_redirect"] = c.redirect;
    whitelist({{"drv", entry}});
    const std::string out = captured([] { WhiteList("drv").update_ppd_filters(); });
    EXPECT_EQ(read_file(dir + "/a.ppd"), c.a);
    EXPECT_EQ(read_file(dir + "/d.ppd"), c.a);
    for (const char* n : {"b.PPD", "c.ppd.gz"}) EXPECT_EQ(read_file(dir + "/" + n), filter);
    EXPECT_EQ(read_file("/srv/wl/e.ppd"), filter);
    // The number 9 is reported exactly when the key is present, so without it the file list is not
    // worked through at all.
    EXPECT_EQ(out.find("修改PPD文件 9 时出错: not a text") != std::string::npos,
              !c.redirect.is_null())
        << out;
  }
}

}  // namespace
}  // namespace velm::test
