// Deployment entries in a stand-in settings store and an environment tree on a fresh tmpfs at
// /opt/velm-applications, for tests inside the sandbox.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovconf/ovsettings/ovsettings.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"

namespace velm::test {

class DeployFixture : public ::testing::Test {
 public:
  // One deployment entry: the file `file` of `host_path`, shown below `container_path`.
  struct Entry {
    std::string container_path;
    std::string file;
    std::string host_path;
  };

 protected:
  static constexpr const char* kApps = "/opt/velm-applications";
  static constexpr const char* kHostLower = "/opt/velm-applications/host";

  static void SetUpTestSuite() {
    if (in_sandbox()) OvconfFixture::install_library();
  }
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "mounts and installs only inside the sandbox";
    ASSERT_EQ(sh(std::string("mkdir -p ") + kApps + " && mount -t tmpfs velm-test " + kApps).first,
              0);
  }
  void TearDown() override {
    if (in_sandbox()) sh(std::string("umount -R ") + kApps);
  }

  // The store of release `release`: default rule "custom", `bind` entries marked host-only and
  // `overlay` entries velm-first, one schema each.
  void deploy(const std::string& release, const std::vector<Entry>& bind,
              const std::vector<Entry>& overlay = {}) {
    using json = OvconfFixture::json;
    const auto rule = [](const std::string& value) {
      return OvconfFixture::key("s", value, {{"enum", OvconfFixture::mapping_rules_enum()}});
    };
    OvconfFixture f(store.path());
    f.add_schema("1.0", "orvet-velm-deploy." + release, {{"mapping_rules", rule("custom")}});
    int n = 0;
    for (const auto* list : {&bind, &overlay}) {
      const std::string mapping = list == &bind ? "host-only" : "velm-first";
      for (const auto& e : *list) {
        f.add_schema("1.0", "velm-deploy-test." + release + "." + std::to_string(n++),
                     {{"container_path", OvconfFixture::key("s", e.container_path)},
                      {"file_list", OvconfFixture::key("as", json::array({e.file}))},
                      {"host_path", OvconfFixture::key("s", e.host_path)},
                      {"mapping_rules", rule(mapping)}});
      }
    }
    f.write();
    ovconf::reload();
  }

  TempDir store{"velm-deploy-store"};
};

}  // namespace velm::test
