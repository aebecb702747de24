// Host application and browser discovery over fixture trees, in the sandbox: the list file, the
// application directories, /usr/bin and /tmp/lumeo_desktops are the real fixed paths there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/host_message.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const fs::path kList = "/usr/share/applications/dova-mimeapps.list";
const std::string kLumeoBin = "/opt/lumeo/bin";

// The body follows the header directly, so it must bring its own line ends, and a further section
// in it would start after the Name key.
std::string entry(const std::string& body) { return "[Desktop Entry]\nName=x\n" + body; }

// fs::permissions replaces the mode by default, so the file ends up as 0700 whatever the umask
// was.
void make_exec(const fs::path& p) {
  write_file(p, "#!/bin/sh\n");
  fs::permissions(p, fs::perms::owner_all);
}

class Discovery : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this function before anything is deleted. The listed trees start empty
  // in each test, but programs placed in /usr/bin, /usr/local/bin or /opt/lumeo/bin stay behind,
  // so a test that needs a command to be absent must pick a name that no other test creates.
  void SetUp() override {
    if (!test::in_sandbox()) GTEST_SKIP() << "writes fixed host paths: sandbox only";
    for (const char* d : {"/usr/share/applications", "/usr/local/share/applications",
                          "/opt/lumeo/share/applications", "/tmp/lumeo_desktops", "/tmp/xdg",
                          "/tmp/home", "/snap"}) {
      fs::remove_all(d);
    }
    fs::create_directories("/usr/share/applications");
    fs::create_directories("/tmp/home");
    setenv("HOME", "/tmp/home", 1);
    unsetenv("XDG_DATA_DIRS");
  }
  void TearDown() override { unsetenv("XDG_DATA_DIRS"); }

  using Pair = std::pair<std::vector<std::string>, std::vector<std::string>>;
  // Runs the search with stdout captured. The first list of the result holds the paths of
  // executables, the second the paths of desktop files that carry X-Lumeo; the messages come back
  // through out, replacing its old content.
  Pair apps(std::string& out) {
    ::testing::internal::CaptureStdout();
    Pair r = HostMessage::get_host_apps_list(kLumeoBin);
    out = ::testing::internal::GetCapturedStdout();
    return r;
  }
};

// Without the list file no entry is named, so b.desktop can only be found through its http MIME
// type. Its bare command is looked up and the separate %u argument dropped, giving
// /usr/bin/fixbrowser.
TEST_F(Discovery, MissingListFileFallsBackToBrowsers) {
  make_exec("/usr/bin/fixbrowser");
  write_file("/usr/share/applications/b.desktop",
             entry("MimeType=text/html;x-scheme-handler/http;\nExec=fixbrowser %u\n"));
  std::string out;
  Pair r = apps(out);
  EXPECT_EQ(out,
            "WARN: dova mimeapp file /usr/share/applications/dova-mimeapps.list not "
            "exsit...fallback to only-host-browser redirect\n");
  EXPECT_THAT(r.first, ElementsAre("/usr/bin/fixbrowser"));
  EXPECT_THAT(r.second, IsEmpty());
}

TEST_F(Discovery, BrokenListFileFallsBack) {
  struct Row {
    std::string content;
    std::string error_part;
  };
  // The rows break the file in four ways: a lone percent sign, a key before any section, a
  // reference to an unknown key, and a byte that is not valid UTF-8. No desktop entry exists in
  // this test, so the fallback finds nothing and both lists stay empty.
  for (const Row& row :
       {Row{"[Default Applications]\ntext/plain=a.desktop;50%\n", "'%'"},
        Row{"text/plain=a.desktop\n", "section"}, Row{"[A]\nk=%(missing)s\n", "missing"},
        Row{"[A]\nk=\xff.desktop\n", "UTF-8"}}) {
    write_file(kList, row.content);
    std::string out;
    Pair r = apps(out);
    EXPECT_EQ(
        out.rfind(
            "WARN: some expections occurs while parsing mimeapp.list " + kList.string() + " : ", 0),
        0u)
        << out;
    // The parser's own message follows the fixed prefix; a fragment is enough to show that the
    // right error was reported.
    EXPECT_NE(out.find(row.error_part), std::string::npos) << out;
    EXPECT_THAT(r.first, IsEmpty());
    EXPECT_THAT(r.second, IsEmpty());
  }
}

// A fixture tree below one data directory: nested, hidden, a link cycle, and the excluded one.
class DiscoveryTree : public Discovery {
 protected:
  // The skip in the base SetUp returns from that function alone. Without the IsSkipped check this
  // one would carry on and write to the real host.
  void SetUp() override {
    Discovery::SetUp();
    if (IsSkipped()) return;
    // Values are lists split at semicolons, with blanks and empty items allowed. %(text/plain)s
    // inserts the value of that key, and %% stands for one percent sign, so 50%%.desktop names the
    // file 50%.desktop.
    write_file(kList,
               "[Default Applications]\n"
               "text/plain = top.desktop ; ; deep.desktop;Upper.DESKTOP;noext\n"
               "text/x-c=%(text/plain)s;hidden.desktop;own.desktop;lumeo.desktop;\n"
               "[Added Associations]\n"
               "image/png=quoted.desktop;abs.desktop;nodisp.desktop;gone.desktop;broken.desktop;"
               "nosection.desktop;hid.desktop;lumeohidden.desktop;field.desktop;50%%.desktop\n");
    // The same command exists in two directories, so one Exec line is expected to yield both
    // paths.
    make_exec("/usr/bin/topapp");
    make_exec("/snap/bin/topapp");
    make_exec("/usr/local/bin/deepapp");
    make_exec("/opt/lumeo/bin/fieldU");
    make_exec("/tmp/xdg/tools/absapp");
    make_exec("/usr/bin/ownapp");
    make_exec("/usr/bin/hiddenapp");
    const fs::path apps = "/tmp/xdg/share/applications";
    write_file(apps / "top.desktop", entry("Exec=topapp %F\n"));
    // Lower-case exec with spaces around the equals sign still counts, and NoDisplay=no does not
    // hide the entry.
    write_file(apps / "a/b/c/deep.desktop", entry("exec = deepapp --flag\nNoDisplay=no\n"));
    write_file(apps / "Upper.DESKTOP", entry("Exec=topapp\n"));
    // The entry is named in the list, yet hiddenapp is missing from the expected results:
    // directories starting with a dot are not searched.
    write_file(apps / ".hidden/hidden.desktop", entry("Exec=hiddenapp\n"));
    write_file(apps / "quoted.desktop", entry("Exec=\"topapp\" %U\n"));
    write_file(apps / "abs.desktop", entry("Exec=/tmp/xdg/tools/absapp\n"));
    // A percent sign inside the command word is dropped but its letter stays, so field%U becomes
    // fieldU, which is found in the lumeo directory passed to the search.
    write_file(apps / "field.desktop", entry("Exec=field%U\n"));
    write_file(apps / "nodisp.desktop", entry("Exec=topapp\nNoDisplay=TRUE\n"));
    write_file(apps / "hid.desktop", entry("Exec=topapp\nHidden=True\n"));
    write_file(apps / "nosection.desktop", "[Desktop Action x]\nExec=topapp\n");
    write_file(apps / "broken.desktop", "Exec=topapp\n[Desktop Entry]\n");
    // X-Lumeo puts the desktop file into the second list, although its Exec names a program that
    // does not exist.
    write_file(apps / "lumeo.desktop", entry("X-Lumeo=lumeoapp\nExec=nowhere-app\n"));
    write_file(apps / "lumeohidden.desktop", entry("X-Lumeo=other\nNoDisplay=true\n"));
    write_file(apps / "50%.desktop", entry("Exec=topapp\n"));
    fs::create_symlink("/tmp/xdg/nothing", apps / "gone.desktop");
    // The target is relative to a/, so a/up is the applications directory again. A walk following
    // it would meet top.desktop a second time as a/up/top.desktop, and so on without end.
    fs::create_symlink("..", apps / "a/up");  // a cycle through a link to a directory
    write_file("/tmp/xdg/own/applications/own.desktop", entry("Exec=ownapp\n"));
    write_file("/tmp/home/.local/share/applications/own.desktop", entry("Exec=ownapp\n"));
  }
};

TEST_F(DiscoveryTree, FindsNamedEntriesAtAnyDepth) {
  // The empty item and the absent directory must both be harmless. The home also holds an
  // own.desktop, and ownapp is still not expected: once the variable is set, the home is not
  // searched.
  setenv("XDG_DATA_DIRS", "/tmp/xdg/share:/opt/velm/usr/share::/tmp/absent", 1);
  // The runtime's own share directory holds entries that must not count as the host's.
  write_file("/opt/velm/usr/share/applications/own.desktop", entry("Exec=ownapp\n"));
  std::string out;
  Pair r = apps(out);
  const std::string dir = "/tmp/xdg/share/applications/";
  // top, Upper, quoted and 50% all run topapp, yet each of its two paths is expected once, so
  // results are merged across entries.
  EXPECT_THAT(r.first,
              UnorderedElementsAre("/usr/bin/topapp", "/snap/bin/topapp", "/usr/local/bin/deepapp",
                                   "/tmp/xdg/tools/absapp", "/opt/lumeo/bin/fieldU"));
  EXPECT_THAT(r.second, ElementsAre(dir + "lumeo.desktop"));
  // Every named entry is met once, however often the link cycle leads back to it.
  auto lines = [&](const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(lines("异常----跳过不存在的 " + dir + "gone.desktop\n"), 1u) << out;
  EXPECT_EQ(lines("异常----解析 " + dir + "nosection.desktop， 无Desktop Entry区域\n"), 1u);
  EXPECT_EQ(lines("异常----跳过 " + dir + "nodisp.desktop， 不显示\n"), 1u);
  EXPECT_EQ(lines("异常----跳过 " + dir + "hid.desktop， 被隐藏\n"), 1u);
  EXPECT_EQ(lines("异常----跳过 " + dir + "lumeohidden.desktop， 不显示\n"), 1u);
  // What follows the comma is the parser's error text, so the needle stops there and has no line
  // end.
  EXPECT_EQ(lines("异常----解析 " + dir + "broken.desktop， "), 1u);
  EXPECT_EQ(out.find("WARNING"), std::string::npos);
  // The lumeo entry is copied aside; the hidden one is not.
  EXPECT_EQ(read_file("/tmp/lumeo_desktops/lumeo.desktop"), read_file(dir + "lumeo.desktop"));
  EXPECT_FALSE(fs::exists("/tmp/lumeo_desktops/lumeohidden.desktop"));
}

TEST_F(DiscoveryTree, UnsetDataDirsSearchesTheDefaultsAndTheHome) {
  // Null stands for an unset variable and the empty string for one set to nothing. Both must give
  // the same warning and the same directories.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value) {
      setenv("XDG_DATA_DIRS", value, 1);
    } else {
      unsetenv("XDG_DATA_DIRS");
    }
    write_file("/usr/local/share/applications/sub/top.desktop", entry("Exec=topapp\n"));
    std::string out;
    Pair r = apps(out);
    EXPECT_EQ(out, "WARNING: 环境变量 XDG_DATA_DIRS 未设置!!!!\n");
    // The home's own.desktop and the default directory's nested top.desktop.
    EXPECT_THAT(r.first,
                UnorderedElementsAre("/usr/bin/topapp", "/snap/bin/topapp", "/usr/bin/ownapp"));
    EXPECT_THAT(r.second, IsEmpty());
  }
}

TEST_F(DiscoveryTree, CopyNeverGoesThroughALink) {
  setenv("XDG_DATA_DIRS", "/tmp/xdg/share", 1);
  fs::create_directories("/tmp/elsewhere");
  // SetUp has removed this name, so the link can be created. Each of the three obstacles below
  // stops the copy, but the entry must still be reported in the second list.
  fs::create_symlink("/tmp/elsewhere", "/tmp/lumeo_desktops");
  std::string out;
  Pair r = apps(out);
  EXPECT_THAT(r.second, ElementsAre("/tmp/xdg/share/applications/lumeo.desktop"));
  EXPECT_TRUE(fs::is_empty("/tmp/elsewhere"));

  // A link planted at the copy's own name is left alone as well.
  fs::remove("/tmp/lumeo_desktops");
  fs::create_directories("/tmp/lumeo_desktops");
  // The link's target does not exist, so a write through the link would create it. That makes its
  // absence a sufficient check.
  fs::create_symlink("/tmp/elsewhere/victim", "/tmp/lumeo_desktops/lumeo.desktop");
  r = apps(out);
  EXPECT_THAT(r.second, ElementsAre("/tmp/xdg/share/applications/lumeo.desktop"));
  EXPECT_FALSE(fs::exists("/tmp/elsewhere/victim"));

  // So is a plain file where the directory should be.
  fs::remove_all("/tmp/lumeo_desktops");
  write_file("/tmp/lumeo_desktops", "planted");
  r = apps(out);
  EXPECT_THAT(r.second, ElementsAre("/tmp/xdg/share/applications/lumeo.desktop"));
  EXPECT_EQ(read_file("/tmp/lumeo_desktops"), "planted");
}

TEST_F(DiscoveryTree, SameEntryInTwoDirectoriesGivesEachPathOnce) {
  // The last item is the first one again with a trailing slash, so the same directory is offered
  // twice under two spellings.
  setenv("XDG_DATA_DIRS", "/tmp/xdg/share:/tmp/xdg/own:/tmp/xdg/share/", 1);
  std::string out;
  Pair r = apps(out);
  EXPECT_EQ(std::count(r.first.begin(), r.first.end(), "/usr/bin/topapp"), 1);
  EXPECT_EQ(std::count(r.first.begin(), r.first.end(), "/usr/bin/ownapp"), 1);
  EXPECT_THAT(r.second, ElementsAre("/tmp/xdg/share/applications/lumeo.desktop"));
}

TEST_F(Discovery, BrowsersInDirectoryOrder) {
  make_exec("/usr/bin/webb");
  make_exec("/snap/bin/webb");
  // An entry with this text gives two results, /usr/bin/webb and then /snap/bin/webb. The browser
  // list keeps duplicates and order, unlike the application list, so the home's a-web.desktop
  // repeats both at the end.
  const std::string web = "MimeType=x-scheme-handler/https;\nExec=webb %u\n";
  write_file("/usr/share/applications/a-web.desktop", entry(web));
  write_file("/tmp/home/.local/share/applications/a-web.desktop", entry(web));
  // text/html alone does not make a browser; this entry adds nothing to the expected list.
  write_file("/usr/share/applications/b-html.desktop", entry("MimeType=text/html;\nExec=webb\n"));
  write_file("/usr/share/applications/c-broken.desktop", "MimeType=x-scheme-handler/http\n");
  // The X-Lumeo name is joined to the lumeo directory without a check that the program exists,
  // hence /opt/lumeo/bin/nosuch-browser in third place.
  write_file("/usr/share/applications/d-lumeo.desktop",
             entry("MimeType=x-scheme-handler/http;\nX-Lumeo=nosuch-browser\n"));
  write_file("/usr/share/applications/e-hidden.desktop", entry("Hidden=true\n" + web));
  // Browsers are looked for directly in each directory. Entries in a subdirectory, like this one,
  // or with a leading dot, like the next, are passed over.
  write_file("/usr/share/applications/f-nested/g.desktop", entry(web));
  write_file("/usr/share/applications/.h.desktop", entry(web));
  // httpfoo still counts, so the scheme is matched by its beginning. The absolute Exec gives one
  // path, the single /usr/bin/webb between the lumeo entry and the home's pair.
  write_file("/opt/lumeo/share/applications/web.desktop",
             entry("MimeType=x-scheme-handler/httpfoo\nExec=/usr/bin/webb\n"));

  EXPECT_THAT(HostMessage::get_host_browser_list(kLumeoBin),
              ElementsAre("/usr/bin/webb", "/snap/bin/webb", "/opt/lumeo/bin/nosuch-browser",
                          "/usr/bin/webb", "/usr/bin/webb", "/snap/bin/webb"));
  // Without the constant only the lumeo entry is lost.
  EXPECT_THAT(HostMessage::get_host_browser_list(std::nullopt),
              ElementsAre("/usr/bin/webb", "/snap/bin/webb", "/usr/bin/webb", "/usr/bin/webb",
                          "/snap/bin/webb"));
}

}  // namespace
}  // namespace velm
