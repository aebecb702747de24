// End to end: a deployment entry goes from the settings store to a host-lower placeholder, into
// an environment's overlay root and, through the crun mount table, into a running container.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/cgroup/crun_start.h"
#include "common/container/crun.h"
#include "common/dirs/base_dirs.h"
#include "common/dirs/share_dirs.h"
#include "common/utils/overlay.h"
#include "support/deploy_fixture.h"

namespace velm::test {
namespace {

using ::testing::HasSubstr;

Json oci_config(const std::string& root, const std::vector<MountEntry>& mounts,
                const std::vector<std::string>& args) {
  // Root here may lack some of them (CAP_SYS_RESOURCE), and crun fails when asked for one.
  const Json caps =
      bounded_capabilities({"CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FOWNER", "CAP_KILL", "CAP_SETGID",
                            "CAP_SETUID", "CAP_SYS_CHROOT", "CAP_SYS_RESOURCE", "CAP_AUDIT_WRITE"});
  Json config = {
      {"ociVersion", "1.0.2"},
      {"process",
       {{"terminal", false},
        {"user", {{"uid", 0}, {"gid", 0}}},
        {"args", args},
        {"env", {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}},
        {"cwd", "/"},
        {"capabilities", {{"bounding", caps}, {"effective", caps}, {"permitted", caps}}}}},
      {"root", {{"path", root}, {"readonly", false}}},
      {"hostname", "velm-test"},
      {"mounts", mounts},
      {"linux",
       {{"namespaces",
         {{{"type", "pid"}}, {{"type", "mount"}}, {{"type", "ipc"}}, {{"type", "uts"}}}}}}};
  return config;
}

class OverlayCrun : public DeployFixture {
 protected:
  const std::string base = "/tmp/base-e7";
  const std::string env = std::string(kApps) + "/e7";
  const std::string bundle = "/tmp/bundle";

  void SetUp() override {
    DeployFixture::SetUp();
    if (IsSkipped()) return;
    // A small base root: its own etc, the host's usr, merged-usr links.
    write_file(base + "/etc/os-release", "ID=velm-test-base\n");
    fs::create_directories(base + "/usr");
    ASSERT_EQ(sh("mount --bind -o ro /usr " + base + "/usr").first, 0);
    for (const char* l : {"bin", "lib", "lib64", "sbin"}) {
      if (fs::exists(std::string("/") + l))
        fs::create_symlink(std::string("usr/") + l, base + "/" + l);
    }
    write_file("/srv/deploy/greeting.conf", "hello from the host\n");
    fs::create_directories(bundle);
  }
  void TearDown() override {
    if (in_sandbox())
      sh("umount -R " + base + "/usr; rm -rf " + base + " " + bundle + " /srv/deploy");
    DeployFixture::TearDown();
  }

  std::pair<int, std::string> crun(const std::string& id, const std::vector<std::string>& args) {
    const Json config = oci_config(env + "/merge", ShareDirs("e7").get_bind_dirs(), args);
    write_file(bundle + "/config.json", config.dump(4));
    return sh(CrunStart::host().program + " run -b " + bundle + " " + id + " </dev/null");
  }
};

TEST_F(OverlayCrun, ADeploymentEntryIsVisibleInsideTheContainer) {
  deploy("e7", {{"/etc/velm-demo", "greeting.conf", "/srv/deploy"}});
  Overlay::mount_bind("e7");
  ASSERT_TRUE(fs::is_regular_file(std::string(kHostLower) + "/etc/velm-demo/greeting.conf"));

  // The container back-end's road to an environment's root.
  const BaseDirs dirs(base);
  Overlay::create_overlay_path(dirs.base_dirs(), env);
  Overlay::creat_container_rootfs_link(dirs.base_link_dirs(), env);
  Overlay::mount_overlay(dirs.base_dirs(), env);
  // The placeholder shows through the host-lower layer of the merged etc.
  ASSERT_TRUE(fs::is_regular_file(env + "/merge/etc/velm-demo/greeting.conf"));
  EXPECT_EQ(fs::file_size(env + "/merge/etc/velm-demo/greeting.conf"), 0u);

  const auto mounts = ShareDirs("e7").get_bind_dirs();
  ASSERT_FALSE(mounts.empty());
  EXPECT_EQ(mounts.back().destination, "/etc/velm-demo/greeting.conf");

  auto [status, out] = crun("velm-overlay-true", {"/bin/true"});
  ASSERT_EQ(status, 0) << out;

  std::tie(status, out) = crun(
      "velm-overlay-cat", {"/bin/sh", "-c", "cat /etc/velm-demo/greeting.conf /etc/os-release"});
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("hello from the host"));
  EXPECT_THAT(out, HasSubstr("ID=velm-test-base"));
}

}  // namespace
}  // namespace velm::test
