/*
 * Builds small base roots on disk, enters each one in the release.json map and clears them away
 * after the test. make_base appends every path to bases_, and TearDown walks that list to unmount
 * and delete. The map lies on the tmpfs that DeployFixture::SetUp mounts, so it goes with that
 * mount, while velm.json lies in /etc and is removed separately.
 */
#include "support/env_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "common/json/json.h"

namespace velm::test {

std::string EnvFixture::make_base(const std::string& env) {
  const std::string base = std::string(kBases) + "/" + env;
  // A base from an earlier call still has /usr bound inside it. It is unmounted before rm -rf,
  // which would otherwise descend into the bound tree.
  if (fs::exists(base)) sh("umount -R " + base + "/usr 2>/dev/null; rm -rf " + base);
  write_file(base + "/etc/os-release", "ID=velm-test-base\n");
  write_file(base + "/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  write_file(base + "/etc/group", "root:x:0:\n");
  fs::create_symlink("/usr/share/zoneinfo/Etc/UTC", base + "/etc/localtime");
  fs::create_directories(base + "/usr");
  fs::create_directories(base + "/var/lib/dpkg");
  fs::create_directories(base + "/root");
  EXPECT_EQ(sh("mount --bind -o ro /usr " + base + "/usr").first, 0);
  for (const char* l : {"bin", "lib", "lib64", "sbin"}) {
    if (fs::is_symlink(std::string("/") + l)) {
      // The target is relative, so it resolves inside the base: lib64 points to usr/lib64 there.
      fs::create_symlink(std::string("usr/") + l, base + "/" + l);
    }
  }
  bases_.push_back(base);

  Json release = Json::object();
  // Existing entries are kept, so several environments can be registered; repeating one replaces
  // its path.
  if (fs::exists(kReleaseJson)) release = json_loads(read_file(kReleaseJson));
  release[env] = base;
  write_file(kReleaseJson, json_dumps(release));
  return base;
}

void EnvFixture::set_container_type(const std::optional<std::string>& type) {
  fs::remove(kVelmJson);
  if (type) write_file(kVelmJson, json_dumps(Json{{"container", *type}}));
}

std::string EnvFixture::merge_of(const std::string& env) {
  return std::string(kApps) + "/" + env + "/merge";
}

void EnvFixture::install_velm(const std::string& built) {
  ASSERT_EQ(sh("install -m 0755 " + built + " /usr/bin/velm").first, 0);
  setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
}

std::vector<std::string> EnvFixture::mounts_below(const std::string& dir) {
  std::vector<std::string> found;
  std::istringstream table(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    // The added slash keeps siblings out: for /a/b, /a/b/c matches but /a/bc does not.
    if (point == dir || point.rfind(dir + "/", 0) == 0) found.push_back(point);
  }
  return found;
}

void EnvFixture::TearDown() {
  if (in_sandbox()) {
    // Environments first: their overlays stand on the bases.
    DeployFixture::TearDown();
    for (const auto& base : bases_) sh("umount -R " + base + "/usr 2>/dev/null; rm -rf " + base);
    fs::remove(kVelmJson);
  }
}

}  // namespace velm::test
