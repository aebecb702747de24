// ShadowFixture: the "shadow" environment inside the sandbox, for the install tests. It is
// registered in release.json (at /var/velm-shadow, as the environment build does) and assembled
// through the container facade over the sandbox's own root, as an install into "shadow" does.
// Fixture .debs go into it with dpkg run inside it through crun, so its upper layer holds a real
// dpkg status file and real file lists, and postinst scripts run there for real.
//
// Use: derive a test class from ShadowFixture (SetUp assembles; outside the sandbox the test is
// skipped), then install_deb() what the case needs; `job` is the facade and backend() the crun
// back-end that runs in the environment. dkms_module() is a .deb whose postinst registers a
// DKMS module source ("dkms status" then prints "<module>/<version>: added"; nothing is built).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "common/container/container.h"
#include "common/json/json.h"
#include "common/process/shell_quote.h"
#include "support/deb_fixture.h"
#include "support/env_fixture.h"
#include "support/memory_log.h"
#include "support/terminal_stdin.h"

namespace velm::test {

class ShadowFixture : public EnvFixture {
 protected:
  static constexpr const char* kShadowBase = "/var/velm-shadow";
  static constexpr const char* kShadowRoot = "/opt/velm-applications/shadow";
  static constexpr const char* kInstallJson = "/opt/velm-applications/config/install.json";

  void SetUp() override {
    EnvFixture::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(kShadowBase);
    Json release = Json::object();
    if (fs::exists(kReleaseJson)) release = json_loads(read_file(kReleaseJson));
    release["shadow"] = kShadowBase;
    write_file(kReleaseJson, json_dumps(release));
    set_container_type("crun");
    job = std::make_unique<Container>("shadow", log, false, true);
    backend().create_container(kShadowBase, "velm-test");
    log.clear();
  }

  Container& backend() { return job->run_backend(); }
  static std::string merge() { return std::string(kShadowRoot) + "/merge"; }
  static std::string upper() { return std::string(kShadowRoot) + "/upper"; }

  // Runs shell text inside the environment through crun, under script, whose terminal makes
  // the line ends "\r\n" whether or not the configuration asked for one: (status, output).
  std::pair<int, std::string> run_inside(const std::string& cmd) {
    const std::string line = backend().exec(merge(), cmd);
    return sh("script -q -e -c " + process::shell_quote(line) + " /dev/null </dev/null");
  }

  // dpkg -i of `deb` (a file below /tmp, which every container shares) inside the environment.
  std::pair<int, std::string> install_deb(const fs::path& deb) {
    return run_inside("dpkg -i " + process::shell_quote(deb.string()));
  }

  MemoryLog log;
  std::unique_ptr<Container> job;
};

// A DKMS module source package: /usr/src/<module>-<version>/dkms.conf, added by its postinst
// and removed by its prerm.
inline DebSpec dkms_module(const std::string& package, const std::string& module,
                           const std::string& version) {
  const std::string src = "/usr/src/" + module + "-" + version;
  const std::string args = "-m " + module + " -v " + version;
  DebSpec spec;
  spec.package = package;
  spec.version = version;
  spec.files = {{src + "/dkms.conf", "PACKAGE_NAME=\"" + module + "\"\nPACKAGE_VERSION=\"" +
                                         version + "\"\nBUILT_MODULE_NAME[0]=\"" + module +
                                         "\"\nDEST_MODULE_LOCATION[0]=\"/updates/dkms\"\n"
                                         "AUTOINSTALL=\"no\"\n"},
                {src + "/" + module + ".c", "/* never built */\n"}};
  spec.scripts = {{"postinst", "#!/bin/sh\nset -e\ndkms add " + args + "\n"},
                  {"prerm", "#!/bin/sh\ndkms remove " + args + " --all || true\n"}};
  return spec;
}

}  // namespace velm::test
