// Biometric drivers on an ostree host, with real ELF files built here, real ldd and patchelf,
// and the ovexectl stand-in; in the sandbox. Also the library lookup on its own.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "common/package/package.h"
#include "support/deb_fixture.h"
#include "support/memory_log.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::MemoryLog;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;

const fs::path kTree = "/opt/velm-applications/vpws/vp";
const fs::path kDrivers = "/opt/biometric/drivers";
const std::string kTreeDrivers = "usr/lib/biometric-authentication/drivers";

TEST(FindLibraryTest, DriversDirectoryFirstThenWholeNamesOfTheFileList) {
  TempDir env("velm-find-lib");
  test::write_file(env / kTreeDrivers / "libtop.so.1", "x");
  test::write_file(env / kTreeDrivers / "a/b/libdeep.so.1", "x");
  test::write_file(env / kTreeDrivers / "xlibnear.so.1", "x");
  fs::create_directories(env / kTreeDrivers / "libdir.so.1");  // a directory is no library
  const Strings files = {"./usr/lib/x86_64-linux-gnu/xlibfoo.so.1",
                         "./usr/lib/x86_64-linux-gnu/libfoo.so.1", "./usr/lib/libtop.so.1",
                         "./opt/v/usr/lib/biometric-authentication/drivers/libodd.so.1"};
  const std::string root = env.path().string();
  struct Row {
    std::string lib;
    std::optional<std::string> found;
  };
  const std::vector<Row> rows = {
      {"libtop.so.1", kTreeDrivers + "/libtop.so.1"},  // the drivers directory wins
      {"libdeep.so.1", kTreeDrivers + "/a/b/libdeep.so.1"},
      {"libfoo.so.1", "usr/lib/x86_64-linux-gnu/libfoo.so.1"},  // not xlibfoo.so.1
      {"libnear.so.1", std::nullopt},
      {"libdir.so.1", std::nullopt},
      {"libodd.so.1", "opt/v/usr/lib/biometric-authentication/drivers/libodd.so.1"},
      {"libnone.so.9", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Package::find_library(row.lib, root, files), row.found) << row.lib;
  }
  // No drivers directory in the environment: the file list alone.
  TempDir bare("velm-find-lib-bare");
  EXPECT_EQ(Package::find_library("libtop.so.1", bare.path().string(), files),
            "usr/lib/libtop.so.1");
}

class BiometricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_sandbox()) GTEST_SKIP() << "writes /opt/biometric: sandbox only";
    // ovexectl (the stand-in), ldd and patchelf log each call, in order, to one file.
    calls_ = stubs_ / "calls";
    setenv("OVEXECTL_LOG", calls_.c_str(), 1);
    for (const char* tool : {"ldd", "patchelf"}) {
      const fs::path stub = stubs_ / tool;
      test::write_file(stub, std::string("#!/bin/sh\necho \"") + tool +
                                 " $*\" >>\"$OVEXECTL_LOG\"\nexec /usr/bin/" + tool + " \"$@\"\n");
      fs::permissions(stub, fs::perms(0755));
    }
    const std::string path = stubs_.path().string() + ":" +
                             (test::binary_dir() / "platform/ovexectl").string() + ":" +
                             getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    fs::remove_all(kTree);
    fs::remove_all(kDrivers);
    fs::create_directory("/sysroot");
  }
  void TearDown() override {
    fs::remove("/sysroot");
    unsetenv("OVEXECTL_LOG");
  }

  // Compiles `source` (C) into the shared object `out` with the extra words `args`.
  void so(const fs::path& out, const std::string& source, const std::string& args) {
    const fs::path c = sources_ / (out.filename().string() + ".c");
    test::write_file(c, source);
    fs::create_directories(out.parent_path());
    const auto [status, text] =
        test::sh("cc -shared -fPIC -o '" + out.string() + "' '" + c.string() + "' " + args);
    ASSERT_EQ(status, 0) << text;
  }

  Package app(const std::string& arch, const Strings& files) {
    test::DebSpec spec{.package = "bioapp", .architecture = arch};
    for (const std::string& f : files) spec.files.emplace_back(f, "in the package");
    Package pkg(test::build_deb(spec, debs_.path()).string(), log_);
    pkg.set_package_path(env_.path().string());
    return pkg;
  }

  Strings calls() const {
    Strings lines;
    if (!fs::exists(calls_)) return lines;
    std::istringstream in(test::read_file(calls_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir stubs_{"velm-bio-stubs"};
  TempDir sources_{"velm-bio-src"};
  TempDir debs_{"velm-bio-debs"};
  TempDir env_{"velm-bio-env"};
  fs::path calls_;
  MemoryLog log_;
};

TEST_F(BiometricTest, DriversGetTheLibrariesTheyLackAndLoad) {
  const fs::path env = env_.path();
  const fs::path multiarch = env / "usr/lib/x86_64-linux-gnu";
  // In the environment: libdep.so.1 in a subdirectory of its drivers directory; libb.so.4 at
  // its top; libdep2.so.2 (needing libb.so.4) elsewhere, reached through an absolute link.
  so(env / kTreeDrivers / "vendor/libdep.so.1", "int dep(void) { return 1; }\n",
     "-Wl,-soname,libdep.so.1");
  so(env / kTreeDrivers / "libb.so.4", "int b(void) { return 2; }\n", "-Wl,-soname,libb.so.4");
  so(multiarch / "libdep2.so.2.0", "int b(void);\nint dep2(void) { return b() + 1; }\n",
     "-Wl,-soname,libdep2.so.2 -L'" + (env / kTreeDrivers).string() + "' -l:libb.so.4");
  fs::create_symlink("/usr/lib/x86_64-linux-gnu/libdep2.so.2.0", multiarch / "libdep2.so.2");
  // In the tree: a driver needing libraries of two directories, and one relying on $ORIGIN.
  const std::string links = "-L'" + (env / kTreeDrivers / "vendor").string() +
                            "' -l:libdep.so.1 -L'" + multiarch.string() + "' -l:libdep2.so.2.0";
  so(kTree / kTreeDrivers / "vendor/libbio.so",
     "int dep(void);\nint dep2(void);\nint bio(void) { return dep() + dep2(); }\n", links);
  so(kTree / kTreeDrivers / "libori.so", "int dep(void);\nint ori(void) { return dep(); }\n",
     "-Wl,-rpath,'$ORIGIN' -L'" + (env / kTreeDrivers / "vendor").string() + "' -l:libdep.so.1");

  Package pkg = app("amd64", {"/usr/lib/x86_64-linux-gnu/libdep2.so.2"});
  log_.clear();
  ASSERT_TRUE(pkg.install());
  EXPECT_THAT(log_.errors(), IsEmpty());

  const std::string bio = (kDrivers / "libbio.so").string();
  const std::string ori = (kDrivers / "libori.so").string();
  const std::string dep = (kDrivers / "vendor/libdep.so.1").string();
  const std::string dep2 = (kDrivers / "extra/libdep2.so.2").string();
  const std::string b = (kDrivers / "libb.so.4").string();
  // The tree's drivers directory is walked before its vendor subdirectory: libori.so first.
  // Each driver follows the libraries copied for it; libdep.so.1 is copied for each.
  ASSERT_EQ(pkg.vp_list.size(), 6u) << testing::PrintToString(pkg.vp_list);
  EXPECT_EQ(pkg.vp_list[0], dep);
  EXPECT_EQ(pkg.vp_list[1], ori);
  EXPECT_THAT(Strings(pkg.vp_list.begin() + 2, pkg.vp_list.begin() + 5),
              testing::UnorderedElementsAre(dep, dep2, b));
  EXPECT_EQ(pkg.vp_list[5], bio);
  EXPECT_FALSE(fs::is_symlink(dep2));  // the link's target, under the link's name

  for (const std::string& file : pkg.vp_list) {
    const auto [status, out] = test::run({"/usr/bin/ldd", file});
    EXPECT_THAT(out, Not(HasSubstr("not found"))) << file << "\n" << out;
  }
  const auto [status, rpath] = test::run({"/usr/bin/patchelf", "--print-rpath", ori});
  EXPECT_THAT(rpath, HasSubstr("$ORIGIN")) << rpath;
  EXPECT_THAT(rpath, HasSubstr(kDrivers.string() + "/vendor")) << rpath;
  for (const std::string& driver : {bio, ori}) {
    void* handle = dlopen(driver.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (handle != nullptr) dlclose(handle);
  }

  // Every examined path: ovexectl, then ldd; its runpath is set only after that.
  std::set<std::string> examined;
  const Strings log = calls();
  for (std::size_t i = 0; i < log.size(); ++i) {
    const std::string& line = log[i];
    const std::string path = line.substr(line.rfind(' ') + 1);
    if (line.starts_with("ldd ")) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(log[i - 1], "-s " + path);
      examined.insert(path);
    } else if (line.starts_with("patchelf --set-rpath")) {
      EXPECT_TRUE(examined.contains(path)) << "runpath set before ldd: " << path;
    }
  }
  EXPECT_EQ(examined, (std::set<std::string>{b, bio, ori, dep2, dep}));
}

TEST_F(BiometricTest, LoongarchGetsTheProxyInTheDriversPlace) {
  // The plug-in that velm ships, where its package puts it.
  const fs::path proxy = "/usr/share/velm/plugins/biometric-proxy/biometric-proxy-server";
  const std::string shipped = test::read_file(
      test::source_dir() / "platform/plugins/biometric-proxy/biometric-proxy-server");
  test::write_file(proxy, shipped);
  fs::permissions(proxy, fs::perms(0755));
  test::write_file(kTree / kTreeDrivers / "vendor/libbio.so", "the driver itself");
  Package pkg = app("loongarch64", {});
  log_.clear();
  pkg._ostree_install(false);
  EXPECT_EQ(pkg.vp_list, Strings{(kDrivers / "libbio.so").string()});
  EXPECT_EQ(test::read_file(kDrivers / "libbio.so"), shipped);
  EXPECT_EQ(fs::status(kDrivers / "libbio.so").permissions(), fs::perms(0755));
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_THAT(log_.errors(), IsEmpty());

  // Without the plug-in nothing is placed or recorded, and the placement fails naming it.
  fs::remove(proxy);
  fs::remove(kDrivers / "libbio.so");
  test::write_file(kTree / kTreeDrivers / "vendor/libbio.so", "the driver itself");
  Package again = app("loongarch64", {});
  try {
    again._ostree_install(false);
    ADD_FAILURE() << "a placement without the proxy passed";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(proxy.string()));
  }
  EXPECT_THAT(again.vp_list, IsEmpty());
  EXPECT_FALSE(fs::exists(kDrivers / "libbio.so"));
}

TEST_F(BiometricTest, LibrariesAreTakenFromInsideTheEnvironment) {
  // The environment's libsecret.so.1 is a link to the host's /etc/shadow: taken inside the
  // environment, where nothing stands there, it copies nothing.
  const fs::path multiarch = env_.path() / "usr/lib/x86_64-linux-gnu";
  fs::create_directories(multiarch);
  fs::create_symlink("/etc/shadow", multiarch / "libsecret.so.1");
  so(sources_ / "libsecret.so.1", "int s(void) { return 0; }\n", "-Wl,-soname,libsecret.so.1");
  so(kTree / kTreeDrivers / "libneeds.so", "int s(void);\nint needs(void) { return s(); }\n",
     "-L'" + sources_.path().string() + "' -l:libsecret.so.1");
  Package pkg = app("amd64", {"/usr/lib/x86_64-linux-gnu/libsecret.so.1"});
  log_.clear();
  pkg._ostree_install(false);
  EXPECT_FALSE(fs::exists(kDrivers / "extra/libsecret.so.1"));
  EXPECT_EQ(pkg.vp_list, Strings{(kDrivers / "libneeds.so").string()});
  ASSERT_EQ(log_.errors().size(), 1u);
  EXPECT_THAT(log_.errors()[0], HasSubstr("libsecret.so.1"));
}

}  // namespace
}  // namespace velm
