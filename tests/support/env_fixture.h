// Environments over small base roots, for tests inside the sandbox: each base has its own etc
// (os-release, passwd, group, an absolute etc/localtime link), the host's usr bound read-only
// and merged-usr links; release.json names it, velm.json picks the back-end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/deploy_fixture.h"

namespace velm::test {

class EnvFixture : public DeployFixture {
 protected:
  static constexpr const char* kBases = "/srv/velm-test-bases";
  static constexpr const char* kVelmJson = "/etc/velm/velm.json";
  static constexpr const char* kReleaseJson = "/opt/velm-applications/config/release.json";

  void TearDown() override;

  // Makes the base root of `env` at <kBases>/<env> (again when it exists), registers it in
  // release.json and returns its path.
  std::string make_base(const std::string& env);
  // velm.json {"container": type}; absent: no velm.json.
  static void set_container_type(const std::optional<std::string>& type);
  // "/opt/velm-applications/<env>/merge".
  static std::string merge_of(const std::string& env);
  // Installs the built front end `built` as /usr/bin/velm, where wrappers call it, with a PATH
  // that finds it.
  static void install_velm(const std::string& built);
  // The mount points of this process's mount table below `dir` (dir itself included).
  static std::vector<std::string> mounts_below(const std::string& dir);

 private:
  std::vector<std::string> bases_;
};

}  // namespace velm::test
