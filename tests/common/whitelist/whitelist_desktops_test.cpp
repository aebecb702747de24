// Hidden desktop entries in the sandbox: encodings, line ends, NoDisplay lines, links and files
// that are no entries; a second run changes nothing, and valid entries stay valid.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/whitelist/whitelist.h"
#include "support/support.h"

namespace velm::test {
namespace {

const std::string kWhite = "/etc/velm/whitelist/white";
const std::string kApps = "/srv/wl-apps";

const std::string kEntry = "[Desktop Entry]\nType=Application\nName=App\nExec=app\n";

TEST(WhiteListDesktops, EveryListedEntryIsHidden) {
  if (!in_sandbox()) GTEST_SKIP() << "writes /etc and /srv";
  struct Case {
    std::string name;  // file name below kApps
    std::string before;
    std::string after;
    bool valid;  // desktop-file-validate accepts the result
  };
  const std::string binary = std::string(
                                 "\x7f"
                                 "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0",
                                 18) +
                             std::string(64, '\0');
  const std::vector<Case> cases = {
      {"utf8.desktop", "[Desktop Entry]\nType=Application\nName=应用\nExec=app\n\n\n",
       "[Desktop Entry]\nType=Application\nName=应用\nExec=app\nNoDisplay=true", true},
      {"latin1.desktop", "[Desktop Entry]\nType=Application\nName=Caf\xe9\nExec=app\n",
       "[Desktop Entry]\nType=Application\nName=Caf\xe9\nExec=app\nNoDisplay=true", false},
      {"crlf.desktop", "[Desktop Entry]\r\nType=Application\r\nName=App\r\nExec=app\r\n\r\n",
       kEntry + "NoDisplay=true", true},
      {"two-groups.desktop",
       "[Desktop Entry]\nType=Application\nName=App\nExec=app\nNoDisplay=false\nActions=n;\n\n"
       "[Desktop Action n]\nName=New\nExec=app -n\nNoDisplay=false\n",
       "[Desktop Entry]\nType=Application\nName=App\nExec=app\nNoDisplay=true\nActions=n;\n\n"
       "[Desktop Action n]\nName=New\nExec=app -n\nNoDisplay=true",
       false},  // NoDisplay is no key of an action group
      // The key goes into [Desktop Entry], never into the action group that comes last.
      {"actions.desktop", kEntry + "Actions=n;\n\n[Desktop Action n]\nName=New\nExec=app -n\n",
       kEntry + "Actions=n;\nNoDisplay=true\n\n[Desktop Action n]\nName=New\nExec=app -n", true},
      {"action-key-only.desktop",
       kEntry + "Actions=n;\n\n[Desktop Action n]\nName=New\nExec=app -n\nNoDisplay=false\n",
       kEntry + "Actions=n;\nNoDisplay=true\n\n[Desktop Action n]\nName=New\nExec=app -n\n"
                "NoDisplay=true",
       false},
      {"indented.desktop", kEntry + "  NoDisplay=false\n",
       kEntry + "  NoDisplay=false\nNoDisplay=true", false},
      {"binary.desktop", binary, binary, false},
  };
  fs::remove_all(kApps);
  Json desktops = Json::array();
  for (const auto& c : cases) {
    write_file(kApps + "/" + c.name, c.before);
    desktops.push_back(kApps + "/" + c.name);
  }
  // A linked entry is rewritten where it lies; the link stays.
  write_file(kApps + "/real/linked.desktop", kEntry);
  fs::create_symlink(kApps + "/real/linked.desktop", kApps + "/link.desktop");
  desktops.push_back(kApps + "/link.desktop");
  desktops.push_back(kApps + "/missing.desktop");
  desktops.push_back(42);
  write_file(kWhite, json_dumps(Json{{"desktops", desktops}}));

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ::testing::internal::CaptureStdout();
    WhiteList("no-such-package").update_usr_desktops();  // no entry needed
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    for (const auto& c : cases) {
      EXPECT_EQ(read_file(kApps + "/" + c.name), c.after) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(kApps + "/link.desktop"));
    EXPECT_EQ(read_file(kApps + "/real/linked.desktop"), kEntry + "NoDisplay=true");
    EXPECT_FALSE(fs::exists(kApps + "/missing.desktop"));
  }
  for (const auto& c : cases) {
    if (!c.valid) continue;
    const auto [status, out] = sh("desktop-file-validate " + kApps + "/" + c.name);
    EXPECT_EQ(status, 0) << c.name << ": " << out;
  }
  fs::remove_all(kApps);
  fs::remove(kWhite);
}

}  // namespace
}  // namespace velm::test
