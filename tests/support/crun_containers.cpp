/*
 * Builds a small root file system around the host's /usr and runs shell scripts in crun containers
 * on it, either detached or with crun waiting in the foreground. Each start first writes a bundle
 * and records the container's name; the destructor uses those names to delete the containers
 * before it takes the root down. Process ids and names are read back from crun's own listing. The
 * mounts and containers are those of the real system the test runs on, so the order of the
 * teardown matters.
 */
#include "support/crun_containers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/cgroup/crun_start.h"
#include "common/process/spawn.h"
#include "support/support.h"

namespace velm::test {
namespace {

// crun as velm starts it on this host's cgroup layout.
std::string crun() { return velm::CrunStart::host().program; }

}  // namespace

namespace fs = std::filesystem;

std::string uuid() {
  std::string id = read_file("/proc/sys/kernel/random/uuid");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

CrunContainers::CrunContainers(const std::string& dir) : dir_(dir) {
  const std::string rootfs = dir_ + "/rootfs";
  fs::create_directories(rootfs + "/usr");
  // Bound read-only, so that nothing run in a container can change the host's /usr through it.
  EXPECT_EQ(sh("mount --bind -o ro /usr " + rootfs + "/usr").first, 0);
  for (const char* l : {"bin", "lib", "lib64", "sbin"}) {
    // The links are relative, such as bin to usr/bin, so they resolve inside the container's root.
    // A name the host lacks is left out.
    if (fs::exists(std::string("/") + l) && !fs::exists(rootfs + "/" + l)) {
      fs::create_symlink(std::string("usr/") + l, rootfs + "/" + l);
    }
  }
  // The root is read-only for the container, so the directories it may need as mount points have
  // to exist beforehand.
  for (const char* d : {"proc", "dev", "tmp"}) fs::create_directories(rootfs + "/" + d);
}

CrunContainers::~CrunContainers() {
  for (const auto& name : names_) sh(crun() + " delete -f '" + name + "' >/dev/null 2>&1");
  // The unmount has to come before the removal. Should it fail, --one-file-system keeps rm from
  // going down into the host's /usr where that is a separate file system.
  sh("umount " + dir_ + "/rootfs/usr; rm -rf --one-file-system " + dir_);
}

std::string CrunContainers::bundle(const std::string& name, const std::string& script) {
  const std::string bundle = dir_ + "/bundles/" + name;
  fs::create_directories(bundle);
  // The brace depth decides the JSON: a pair within one more pair of braces becomes an object, so
  // each namespace is {"type": "pid"} and not a two-element array. The container gets its own pid
  // and mount namespaces only.
  const nlohmann::json config = {
      {"ociVersion", "1.0.2"},
      {"process",
       {{"terminal", false},
        {"user", {{"uid", 0}, {"gid", 0}}},
        {"args", {"/bin/sh", "-c", script}},
        {"env", {"PATH=/usr/bin:/bin"}},
        {"cwd", "/"}}},  // no capabilities: sleep needs none
      {"root", {{"path", dir_ + "/rootfs"}, {"readonly", true}}},
      {"mounts", {{{"destination", "/proc"}, {"type", "proc"}, {"source", "proc"}}}},
      {"linux", {{"namespaces", {{{"type", "pid"}}, {{"type", "mount"}}}}}}};
  write_file(bundle + "/config.json", config.dump());
  // Recorded before crun runs, so a container whose start fails half way is deleted too.
  names_.push_back(name);
  return bundle;
}

void CrunContainers::start(const std::string& name, const std::string& script) {
  const std::string bundle = this->bundle(name, script);
  // The detached container inherits these streams and would otherwise hold those of sh open for as
  // long as it lives.
  const auto [status, out] =
      sh(crun() + " run -d -b '" + bundle + "' '" + name + "' </dev/null >/dev/null 2>&1");
  EXPECT_EQ(status, 0) << out;
}

pid_t CrunContainers::run_attached(const std::string& name, const std::string& script) {
  const std::string bundle = this->bundle(name, script);
  process::SpawnOptions options;
  // With exec the shell becomes crun, so the returned pid is that of crun and not of a shell
  // around it.
  options.argv = {
      "/bin/sh", "-c",
      "exec " + crun() + " run -b '" + bundle + "' '" + name + "' </dev/null >/dev/null 2>&1"};
  return process::spawn(options);
}

pid_t CrunContainers::pid_of(const std::string& name) const {
  // Each row begins with the name and the pid. The heading row is read like the others and passed
  // over because its first word is not the wanted name.
  std::istringstream rows(sh(crun() + " list").second);
  for (std::string line; std::getline(rows, line);) {
    std::istringstream f(line);
    std::string n, pid;
    f >> n >> pid;
    if (n == name) return std::stoi(pid);
  }
  ADD_FAILURE() << name << " is not listed";
  return 0;
}

std::set<std::string> CrunContainers::listed() const {
  std::set<std::string> out;
  std::istringstream rows(sh(crun() + " list -q").second);
  for (std::string line; std::getline(rows, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

}  // namespace velm::test
