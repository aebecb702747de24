// Finding and opening libovconf2 for real: each case sets up the sandbox's libraries and linker
// cache, then a fresh process loads the binding once.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "common/utils/module.h"
#include "ovconf/ovsettings/library.h"
#include "ovconf/ovsettings/ovsettings.h"
#include "support/fresh_process.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"

namespace velm::test {
namespace {

// Loads the utils module, and with it the settings binding, and prints the outcome.
int load_once() {
  try {
    velm::load_utils_module();
    auto apps = velm::ovconf::list_applications();
    std::printf("loaded %s\napplications %zu\n", velm::ovconf::_lib_path().c_str(),
                apps ? apps->size() : 0);
    return 0;
  } catch (const velm::ovconf::ImportError& e) {
    std::printf("ImportError\n%s\n", e.what());
    return 1;
  } catch (const velm::ovconf::SymbolError& e) {
    std::printf("SymbolError\n%s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::printf("Error\n%s\n", e.what());
    return 4;
  }
}

// In a process that has loaded nothing yet: one load, or two with the command args[0] run
// between them.
VELM_FRESH_CASE(load_settings) {
  int status = load_once();
  if (!args.empty()) {
    std::fflush(stdout);
    if (std::system(args[0].c_str()) != 0) return 3;
    status = load_once();
  }
  return status;
}

std::string arch_dir() {
  struct utsname u {};
  uname(&u);
  return std::string("/usr/lib/") + u.machine + "-linux-gnu";
}

// Copies a built library in as <dir>/<name>, optionally registering it with ldconfig.
void place(const std::string& built, const std::string& name, bool register_it) {
  auto [rc, out] = sh("install -m 0644 '" + built + "' '" + arch_dir() + "/" + name + "'" +
                      (register_it ? " && ldconfig" : ""));
  ASSERT_EQ(rc, 0) << out;
}

class OvsettingsLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "needs the sandbox";
    OvconfFixture::uninstall_library();
    store_.add_deployment().write();
  }

  std::pair<int, std::string> probe(const std::string& between = "") {
    auto [status, out] =
        run_fresh("load_settings",
                  between.empty() ? std::vector<std::string>{} : std::vector<std::string>{between});
    return {status, out};
  }

  TempDir dir_;
  OvconfFixture store_{dir_.path()};
};

TEST_F(OvsettingsLoad, MissingLibraryGivesFourLineErrorWithArchitecturePath) {
  auto [rc, out] = probe();
  const std::string path = arch_dir() + "/libovconf2.so";
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out,
            "ImportError\n"
            "无法加载共享库 libovconf2.so\n"
            "尝试的路径: " +
                path +
                "\n"
                "错误: " +
                path +
                ": cannot open shared object file: No such file or directory\n"
                "请确保已安装orvetSDK配置模块\n");
}

// In either format of the loader's cache: the newer one alone, or the older one followed by the
// newer (ldconfig -c compat), as `ldconfig -p` lists them both.
TEST_F(OvsettingsLoad, InstalledLibraryIsFoundByItsCachedName) {
  OvconfFixture::install_library();
  for (const char* format : {"new", "compat"}) {
    SCOPED_TRACE(format);
    auto [status, listed] = sh(std::string("ldconfig -c ") + format + " && ldconfig -p");
    ASSERT_EQ(status, 0) << listed;
    ASSERT_NE(listed.find("libovconf2.so.1 "), std::string::npos) << listed;
    auto [rc, out] = probe();
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "loaded libovconf2.so.1\napplications 2\n");
  }
}

// The bus library is opened on first use, yet utils refuses to load without it, as it did when
// it was linked; a copy that only LD_LIBRARY_PATH names is found.
TEST_F(OvsettingsLoad, WithoutTheBusLibraryNothingLoads) {
  OvconfFixture::install_library();
  const std::string kept = (dir_.path() / "kept").string();
  auto [moved, how] = sh("mkdir -p '" + kept + "' && mv " + arch_dir() + "/libdbus-1.so.3* '" +
                         kept + "' && ldconfig");
  ASSERT_EQ(moved, 0) << how;
  auto [rc, out] = probe();
  EXPECT_EQ(rc, 4) << out;
  EXPECT_NE(out.find("libdbus-1.so.3"), std::string::npos) << out;

  ::setenv("LD_LIBRARY_PATH", ("/nonexistent::" + kept).c_str(), 1);
  std::tie(rc, out) = probe();
  ::unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(rc, 0) << out;

  std::tie(moved, how) = sh("mv '" + kept + "'/libdbus-1.so.3* " + arch_dir() + " && ldconfig");
  ASSERT_EQ(moved, 0) << how;
  std::tie(rc, out) = probe();
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(OvsettingsLoad, UnregisteredFileIsReachedThroughTheArchitecturePath) {
  place(OVCONF2_BUILT, "libovconf2.so", false);
  auto [rc, out] = probe();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "loaded " + arch_dir() + "/libovconf2.so\napplications 2\n");
}

TEST_F(OvsettingsLoad, FirstMissingFunctionInTableOrderIsNamed) {
  struct Case {
    const char* built;
    const char* missing;
    const char* not_named;
  } cases[] = {
      {OVCONF2_WITHOUT_LIST_VERSIONS, "zel_conf2_list_versions", nullptr},
      {OVCONF2_WITHOUT_TWO, "zel_conf2_get_descrition", "zel_conf2_list_versions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    place(c.built, "libovconf2.so.1", true);
    auto [rc, out] = probe();
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find(std::string("undefined symbol: ") + c.missing), std::string::npos) << out;
    if (c.not_named) {
      EXPECT_EQ(out.find(c.not_named), std::string::npos) << out;
    }
  }
}

TEST_F(OvsettingsLoad, FailedLoadIsNotRetriedInTheSameProcess) {
  auto [rc, out] = probe("cmake --install '" + binary_dir().string() +
                         "' --component ovconf2 --prefix /usr >/dev/null");
  EXPECT_EQ(rc, 1) << out;
  // Both loads report the first candidate, though the library is there for the second.
  const std::string tried = "尝试的路径: " + arch_dir() + "/libovconf2.so\n";
  auto first = out.find(tried);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(tried, first + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace velm::test
