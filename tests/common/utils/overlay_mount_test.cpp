// Real overlay mounts of an environment over a small base root, inside the sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "common/utils/overlay.h"
#include "support/support.h"

namespace velm::test {
namespace {

using ::testing::HasSubstr;

// One row of /proc/self/mountinfo, cut down to what the tests compare. For an overlay,
// super_options is the field where the kernel shows lowerdir, upperdir and workdir as they were
// passed at mount time.
struct MountInfo {
  std::string mount_point;
  std::string fstype;
  std::string super_options;
};

// Returns the rows whose mount point equals the argument, in table order. Overlays stacked on one
// directory each have a row of their own, so a size of 1 proves both that the mount happened and
// that it was not repeated. The comparison is on raw text: the kernel writes a space or backslash
// in a path as an octal escape, so such a path would not match.
std::vector<MountInfo> mounts_at(const std::string& mount_point) {
  std::istringstream in(read_file("/proc/self/mountinfo"));
  std::vector<MountInfo> found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // A varying number of optional fields stands before the "-", so the type and options are
    // counted from it. In "36 35 0:40 / /opt/x rw shared:1 - overlay overlay rw,lowerdir=/a", f[4]
    // is /opt/x, dash + 1 the type and dash + 3 the options.
    auto dash = std::find(f.begin(), f.end(), "-");
    // Keeps f[4] and dash + 3 in range: the distance to the end is 4 when just type, source and
    // options follow the dash.
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    if (f[4] == mount_point) found.push_back({f[4], *(dash + 1), *(dash + 3)});
  }
  return found;
}

// An environment below a fresh tmpfs on /opt/velm-applications, over a base root in /tmp.
class OverlayMount : public ::testing::Test {
 protected:
  const std::string apps = "/opt/velm-applications";
  // Built from apps, so it has to stay declared after it: members are initialised in declaration
  // order.
  const std::string env = apps + "/e7u1";
  const std::string base = "/tmp/base";

  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "mounts only inside the sandbox";
    // Mounted before anything is laid out, so that the layers of one test live and die with its
    // own tmpfs.
    ASSERT_EQ(sh("mkdir -p " + apps + " && mount -t tmpfs velm-test " + apps).first, 0);
    write_file(base + "/usr/share/base-file", "from base");
    write_file(base + "/etc/os-release", "ID=base");
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped SetUp too, so the guard is needed here as well to
    // keep the removals off a real host. The recursive unmount takes the overlays inside the tmpfs
    // with it, and the ";" lets the removal run even if it fails.
    if (in_sandbox()) sh("umount -R " + apps + "; rm -rf " + base + " /sysroot /ostree");
  }
  std::vector<std::string> base_dirs() const { return {base + "/usr", base + "/etc"}; }
};

TEST_F(OverlayMount, MountsOneOverlayPerBaseDirectoryOverTheHostLowerTree) {
  Overlay::create_overlay_path(base_dirs(), env);
  Overlay::mount_overlay(base_dirs(), env);

  for (const char* n : {"usr", "etc"}) {
    auto found = mounts_at(env + "/merge/" + n);
    ASSERT_EQ(found.size(), 1u) << n;
    EXPECT_EQ(found[0].fstype, "overlay");
    // The leftmost lower layer is the upper one in overlayfs, so base files hide host files of the
    // same name. For usr the list reads lowerdir=/tmp/base/usr:/opt/velm-applications/host/usr.
    EXPECT_THAT(found[0].super_options,
                HasSubstr("lowerdir=" + base + "/" + n + ":" + apps + "/host/" + n +
                          ",upperdir=" + env + "/upper/" + n + ",workdir=" + env + "/work/" + n));
    EXPECT_TRUE(fs::is_directory(apps + "/host/" + n));
  }
  EXPECT_EQ(read_file(env + "/merge/usr/share/base-file"), "from base");

  // A write through the merged directory has to land in the upper layer and leave the shared base
  // as it was.
  write_file(env + "/merge/usr/share/new-file", "written inside");
  EXPECT_EQ(read_file(env + "/upper/usr/share/new-file"), "written inside");
  EXPECT_FALSE(fs::exists(base + "/usr/share/new-file"));
}

TEST_F(OverlayMount, ASecondRunMountsNothing) {
  Overlay::create_overlay_path(base_dirs(), env);
  Overlay::mount_overlay(base_dirs(), env);
  // The whole table is kept, not just the two mount points, so an extra mount anywhere would show.
  const std::string before = read_file("/proc/self/mountinfo");
  Overlay::create_overlay_path(base_dirs(), env);
  Overlay::mount_overlay(base_dirs(), env);
  EXPECT_EQ(read_file("/proc/self/mountinfo"), before);
}

TEST_F(OverlayMount, ConcurrentCallsStackNoSecondOverlay) {
  Overlay::create_overlay_path(base_dirs(), env);
  std::vector<std::thread> jobs;
  for (int i = 0; i < 8; ++i) {
    // Eight callers race for the same two mount points. If the check for an existing mount and the
    // mount itself could interleave, two overlays would end up on one directory and mounts_at
    // would return 2.
    jobs.emplace_back([&] { Overlay::mount_overlay(base_dirs(), env); });
  }
  for (auto& j : jobs) j.join();
  EXPECT_EQ(mounts_at(env + "/merge/usr").size(), 1u);
  EXPECT_EQ(mounts_at(env + "/merge/etc").size(), 1u);
}

TEST_F(OverlayMount, AFailedMountIsReportedAndTheOthersAreStillMounted) {
  Overlay::create_overlay_path(base_dirs(), env);
  // The kernel needs the work directory to exist, so this breaks the usr mount and leaves etc
  // intact. It has to happen before the first mount, while the directory is still empty and
  // fs::remove can delete it.
  fs::remove(env + "/work/usr");
  try {
    Overlay::mount_overlay(base_dirs(), env);
    FAIL() << "a layout without work/usr mounted";
  } catch (const OverlayError& e) {
    EXPECT_THAT(e.what(), HasSubstr(env + "/merge/usr: mount failed"));
    EXPECT_THAT(e.what(), HasSubstr("mount"));
    // The message names the directory that failed and not the one that was mounted.
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("/merge/etc")));
  }
  EXPECT_TRUE(mounts_at(env + "/merge/usr").empty());
  EXPECT_EQ(mounts_at(env + "/merge/etc").size(), 1u);

  // Laying the environment out again completes it, and the mount then succeeds.
  Overlay::create_overlay_path(base_dirs(), env);
  Overlay::mount_overlay(base_dirs(), env);
  EXPECT_EQ(mounts_at(env + "/merge/usr").size(), 1u);
}

TEST_F(OverlayMount, AMissingEnvironmentIsAnError) {
  // An absent environment surfaces as a filesystem error, not as the OverlayError of a failed or
  // refused mount.
  EXPECT_THROW(Overlay::mount_overlay(base_dirs(), apps + "/absent"), fs::filesystem_error);
}

// Reuses the tmpfs and base root of OverlayMount and adds one string per case, which is put into
// the path of the lower layer.
class OverlayOptionInjection : public OverlayMount,
                               public ::testing::WithParamInterface<std::string> {};

TEST_P(OverlayOptionInjection, IsRefusedBeforeAnyMount) {
  // With ",upperdir=" the lower layer becomes /tmp/base/x,upperdir=y/usr, which an option parser
  // would split at the comma into a second upperdir. A ":" would split the list of lower layers in
  // the same way.
  const std::string bad_base = base + "/x" + GetParam() + "y";
  // Makes the odd directory exist, so that a missing path cannot be the cause of the error.
  write_file(bad_base + "/usr/f", "");
  Overlay::create_overlay_path({bad_base + "/usr"}, env);
  try {
    Overlay::mount_overlay({bad_base + "/usr"}, env);
    FAIL() << "mounted a lower layer holding " << GetParam();
  } catch (const OverlayError& e) {
    // "refused" instead of "mount failed" shows that the path was turned down before the kernel
    // saw it.
    EXPECT_THAT(e.what(), HasSubstr(env + "/merge/usr: refused"));
  }
  EXPECT_TRUE(mounts_at(env + "/merge/usr").empty());
}

// No name generator is given, so the cases are numbered; these strings could not be part of a test
// name.
INSTANTIATE_TEST_SUITE_P(Characters, OverlayOptionInjection,
                         ::testing::Values(",upperdir=", ":", "\\", "\n"));

TEST_F(OverlayMount, AnEnvironmentPathThatWouldInjectOptionsIsRefused) {
  // The base directories are harmless here, so the refusal can come from the environment path
  // alone, which is part of upperdir and workdir.
  const std::string bad_env = apps + "/e,lowerdir=";
  Overlay::create_overlay_path(base_dirs(), bad_env);
  EXPECT_THROW(Overlay::mount_overlay(base_dirs(), bad_env), OverlayError);
  EXPECT_TRUE(mounts_at(bad_env + "/merge/usr").empty());
}

TEST_F(OverlayMount, HostVarAndOptGetTheVarLayersOnly) {
  const std::vector<std::string> dirs{"/var", "/opt"};
  Overlay::create_overlay_path(dirs, env);
  Overlay::mount_overlay(dirs, env);
  for (const char* n : {"var", "opt"}) {
    auto found = mounts_at(env + "/merge/" + n);
    ASSERT_EQ(found.size(), 1u) << n;
    // /var is the lower layer for /opt as well. The comma directly after it proves that no
    // host/var or host/opt layer was appended, although those directories are created.
    EXPECT_THAT(found[0].super_options, HasSubstr("lowerdir=/var,upperdir="));
    EXPECT_TRUE(fs::is_directory(apps + "/host/" + n));
  }
}

TEST_F(OverlayMount, HostVarOnAnOstreeHostGetsTheDeploymentStack) {
  write_file("/sysroot/ostree/pkgs/system-ovl.conf", "[General]\nDeploy = d1\n");
  // The kernel rejects a lower layer that does not exist, so the three directories of deployment
  // d1 are needed for a real mount.
  for (const char* layer : {"var-tmpupper", "var-upper", "var-lower"}) {
    fs::create_directories(std::string("/ostree/pkgs/ovl-d1/var-ovl/") + layer);
  }
  Overlay::create_overlay_path({"/var"}, env);
  Overlay::mount_overlay({"/var"}, env);
  auto found = mounts_at(env + "/merge/var");
  ASSERT_EQ(found.size(), 1u);
  // The order is the precedence, topmost first, with the plain /var last; the closing comma pins
  // the end of the list.
  EXPECT_THAT(found[0].super_options,
              HasSubstr("lowerdir=/ostree/pkgs/ovl-d1/var-ovl/var-tmpupper:/ostree/pkgs/ovl-d1/"
                        "var-ovl/var-upper:/ostree/pkgs/ovl-d1/var-ovl/var-lower:/var,"));
}

TEST_F(OverlayMount, AnOstreeDeploymentNameThatWouldInjectOptionsIsRefused) {
  // The name goes into each layer path, so it would yield
  // /ostree/pkgs/ovl-d1,upperdir=/x/var-ovl/var-tmpupper and so on.
  write_file("/sysroot/ostree/pkgs/system-ovl.conf", "[General]\nDeploy = d1,upperdir=/x\n");
  Overlay::create_overlay_path({"/var"}, env);
  EXPECT_THROW(Overlay::mount_overlay({"/var"}, env), OverlayError);
  EXPECT_TRUE(mounts_at(env + "/merge/var").empty());
}

struct OstreeCase {
  std::string name;
  std::optional<std::string> conf;  // absent: no deployment file
  std::string expected;             // empty: a parse error
};

const std::string kStack =
    "/ostree/pkgs/ovl-d1/var-ovl/var-tmpupper:/ostree/pkgs/ovl-d1/var-ovl/var-upper:"
    "/ostree/pkgs/ovl-d1/var-ovl/var-lower:/var";

class OstreeVarDeploy : public ::testing::TestWithParam<OstreeCase> {
 protected:
  void TearDown() override { sh("rm -rf /sysroot"); }
};

// Calls the parser directly. The test creates none of the directories in kStack, so the result
// depends on the file's text alone.
TEST_P(OstreeVarDeploy, ReadsTheDeploymentFile) {
  if (!in_sandbox()) GTEST_SKIP() << "writes /sysroot only inside the sandbox";
  const auto& c = GetParam();
  if (c.conf) write_file("/sysroot/ostree/pkgs/system-ovl.conf", *c.conf);
  if (c.expected.empty()) {
    EXPECT_THROW(Overlay::ostree_var_deploy(), OverlayError);
  } else {
    EXPECT_EQ(Overlay::ostree_var_deploy(), c.expected);
  }
}

// A file without a usable Deploy key means plain /var, while text that does not parse as INI is an
// error, as is a key before the first section. In LastRepeatWins the second [General] replaces d0
// by d1, which is the name kStack holds.
INSTANTIATE_TEST_SUITE_P(
    Files, OstreeVarDeploy,
    ::testing::Values(
        OstreeCase{"NoFile", std::nullopt, "/var"},
        OstreeCase{"Plain", "[General]\nDeploy=d1\n", kStack},
        OstreeCase{"KeyCaseIgnored", "[General]\ndeploy : d1\n", kStack},
        OstreeCase{"SectionCaseKept", "[general]\nDeploy=d1\n", "/var"},
        OstreeCase{"CommentsAndBlanks", "# head\n\n[General]\n  ; note\n  Deploy = d1  \n", kStack},
        OstreeCase{"LastRepeatWins", "[General]\nDeploy=d0\n[Other]\nx=1\n[General]\nDeploy=d1\n",
                   kStack},
        OstreeCase{"NoDeployKey", "[General]\nOther=1\n", "/var"}, OstreeCase{"Empty", "", "/var"},
        OstreeCase{"KeyBeforeSection", "Deploy=d1\n[General]\n", ""},
        OstreeCase{"NotIni", "[General]\njust words\n", ""}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace velm::test
