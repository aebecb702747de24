// The chroot back-end in the sandbox: binds into the merged root and their release, and the line.
#include "common/container/chroot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/container/crun.h"
#include "common/dirs/share_dirs.h"
#include "common/json/json.h"
#include "support/env_fixture.h"
#include "support/memory_log.h"

namespace velm::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kZone = "/usr/share/zoneinfo/Etc/UTC";

// Host paths of the share list that this host lacks; all others are there.
const std::vector<std::string> kMissing = {"/etc/biometric-auth", "/etc/gshadow-", "/etc/subuid-"};
const std::vector<std::string> kDirs = {"/media", "/mnt", "/etc/velm", "/home", "/var/log"};
const std::vector<std::string> kFiles = {
    "/etc/apt/sources.list", "/etc/dpkg/dpkg.cfg", "/etc/passwd",
    "/etc/shadow",           "/etc/group",         "/etc/gshadow",
    "/etc/subgid",           "/etc/subuid",        "/etc/passwd-",
    "/etc/shadow-",          "/etc/group-",        "/etc/subgid-",
    "/etc/uid_list",         "/etc/timezone",      "/etc/locale.gen"};

class ChrootTest : public EnvFixture {
 protected:
  MemoryLog log;
  std::string base;
  std::string merge;
  std::string zone_before;

  void SetUp() override {
    EnvFixture::SetUp();
    if (IsSkipped()) return;
    for (const auto& p : kMissing) fs::remove_all(p);
    for (const auto& p : kDirs) fs::create_directories(p);
    for (const auto& p : kFiles) {
      if (!fs::exists(p)) write_file(p, "host " + p + "\n");
    }
    fs::remove("/etc/localtime");
    fs::create_symlink(kZone, "/etc/localtime");
    fs::create_directories("/etc/dkms");
    fs::remove_all("/opt/system/lib/modules");
    fs::remove_all("/var/lib/dkms");
    zone_before = fs::exists(kZone) ? read_file(kZone) : "";
    base = make_base("e7");
    merge = merge_of("e7");
    set_container_type("crun");
  }

  // Where each present host path of the share list lands, in binding order.
  std::vector<std::string> expected_points(bool dkms) const {
    std::vector<std::string> points;
    for (const auto& p : ShareDirs("e7").get_chroot_share_dir()) {
      if (std::find(kMissing.begin(), kMissing.end(), p) != kMissing.end()) continue;
      points.push_back(merge + (p == "/etc/localtime" ? std::string(kZone) : p));
    }
    if (dkms) points.push_back(merge + "/etc/dkms");
    return points;
  }
  std::vector<std::string> mount_records(bool dkms) const {
    std::vector<std::string> records;
    for (const auto& m : expected_points(dkms)) {
      records.push_back("mount share dir:" + m + ",resoult:(0, '')");
    }
    return records;
  }
  // Nothing of ours is left: only the four overlay layers below the root, and nothing on the
  // host's zone file.
  void expect_only_overlays() const {
    EXPECT_THAT(mounts_below(merge), ElementsAreArray({merge + "/usr", merge + "/var",
                                                       merge + "/etc", merge + "/root"}));
    EXPECT_THAT(mounts_below(kZone), IsEmpty());
    if (!zone_before.empty()) {
      EXPECT_EQ(read_file(kZone), zone_before);
    }
  }
};

TEST_F(ChrootTest, TheLineIsJoinedUnquoted) {
  Chroot chroot("e7u1", log);
  EXPECT_EQ(chroot.exec("/opt/velm-applications/e7u1/merge", "dkms status"),
            "/usr/sbin/chroot /opt/velm-applications/e7u1/merge env VELM_APP=True dkms status");
  EXPECT_EQ(chroot.exec("/r", "sh -c 'echo \"$HOME\"'", {.install = true}),
            "/usr/sbin/chroot /r env VELM_APP=True sh -c 'echo \"$HOME\"'");
}

TEST_F(ChrootTest, LifeCycleOfAJobInChrootMode) {
  Container job("e7", log, true, true);
  auto& chroot = dynamic_cast<Chroot&>(job.run_backend());
  log.clear();
  chroot.create_container(base, "hello");
  std::vector<std::string> expected = {"base_dirs: ['" + base + "/usr', '" + base + "/var', '" +
                                           base + "/etc', '" + base + "/root']",
                                       "完成overlay目录创建", "完成overlay目录挂载",
                                       "不支持的base类型: e7", "完成宿主机etc符号链接创建"};
  const auto binds = mount_records(false);
  expected.insert(expected.end(), binds.begin(), binds.end());
  EXPECT_EQ(log.messages(), expected);

  // Mount points made inside the root: a directory, an empty placeholder for a missing file,
  // and the environment's own zone file behind its absolute etc/localtime link.
  EXPECT_TRUE(fs::is_directory(merge + "/media"));
  EXPECT_EQ(read_file(merge + "/etc/passwd"), read_file("/etc/passwd"));
  EXPECT_EQ(read_file(merge + "/etc/uid_list"), read_file("/etc/uid_list"));
  EXPECT_FALSE(fs::exists(merge + "/etc/biometric-auth"));
  EXPECT_THAT(mounts_below(kZone), IsEmpty());

  const auto [status, out] =
      sh(chroot.exec(merge, "/bin/sh -c 'echo app=$VELM_APP; cat /etc/os-release'"));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "app=True\nID=velm-test-base\n");

  // A second binding finds every place bound already.
  log.clear();
  EXPECT_THAT(chroot.mount_share_dirs("hello").points(), IsEmpty());
  EXPECT_THAT(log.messages(), IsEmpty());

  // The post-install: a crun configuration built, then the unbinding in binding order.
  const mode_t old = ::umask(077);
  log.clear();
  chroot.build_config_json(merge, "pwd");
  ::umask(old);
  EXPECT_EQ(log.messages().at(0),
            "===================chroot 构建crun的config.json===================");
  // Root's configuration lasts as long as its builder: nothing is left behind.
  EXPECT_TRUE(!fs::exists(Crun::CONFIG_DIR) || fs::is_empty(Crun::CONFIG_DIR));

  log.clear();
  chroot.umount_share_dirs("hello");
  const auto records = log.messages();
  const auto paths = ShareDirs("e7").get_chroot_share_dir();
  ASSERT_EQ(records.size(), paths.size() + 1);
  EXPECT_EQ(records[0], "===================chroot umount共享目录===================");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const bool bound = std::find(kMissing.begin(), kMissing.end(), paths[i]) == kMissing.end();
    const std::string head = "umount share dir:" + paths[i] + ",ret = ";
    EXPECT_TRUE(records[i + 1].starts_with(head)) << records[i + 1];
    EXPECT_EQ(records[i + 1] == head + "(0, '')", bound) << records[i + 1];
  }
  expect_only_overlays();
}

TEST_F(ChrootTest, TheModuleBuildPathsOnlyForTheDkmsContainer) {
  Chroot chroot("e7", log);
  chroot.Container::create_container(base, "x");
  for (const char* name : {"DkmsContainer", "dkmsContainer"}) {
    SCOPED_TRACE(name);
    const bool dkms = std::string(name) == "dkmsContainer";
    log.clear();
    {
      ShareBinds binds = chroot.mount_share_dirs(name);
      EXPECT_EQ(binds.points(), expected_points(dkms));
      EXPECT_EQ(log.messages(), mount_records(dkms));
    }
    expect_only_overlays();
  }
}

TEST_F(ChrootTest, BindsGoWhenTheJobEndsByAnError) {
  try {
    Container job("e7", log, true, true);
    job.run_backend().create_container(base, "hello");
    ASSERT_EQ(mounts_below(merge).size(), 4 + expected_points(false).size());
    throw std::runtime_error("a later step failed");
  } catch (const std::runtime_error&) {
  }
  expect_only_overlays();
}

TEST_F(ChrootTest, AMountPointThatCannotBeMadeEndsTheBindingAndReleasesIt) {
  Chroot chroot("e7", log);
  chroot.Container::create_container(base, "x");
  // /media comes after five binds; inside the root it leads below a file.
  write_file(merge + "/mnt", "a file");
  fs::create_symlink("mnt/sub", merge + "/media");
  EXPECT_THROW((void)chroot.mount_share_dirs("x"), std::system_error);
  expect_only_overlays();
}

}  // namespace
}  // namespace velm::test
