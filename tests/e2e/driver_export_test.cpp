// A printer driver's round trip in the sandbox: snapshot, the driver .deb installed into the
// driver environment, the export to the host, and the host wrappers run as CUPS runs them,
// through velm run and crun into the environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "common/container/container.h"
#include "common/json/json.h"
#include "common/package/driver_package.h"
#include "support/deb_fixture.h"
#include "support/env_fixture.h"
#include "support/memory_log.h"

namespace velm::test {
namespace {

using ::testing::ElementsAreArray;

constexpr const char* kEnv = "e7u1Driver";
constexpr const char* kPkg = "velm-drv";
constexpr const char* kInstallJson = "/opt/velm-applications/config/install.json";
constexpr const char* kWhite = "/etc/velm/whitelist/white";

// Gives the permission bits with setuid, setgid and sticky included, following symlinks. A failed
// stat yields 0, so a missing file shows up as a mismatch with 0755 or 0700 and not as an
// exception.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The directories cleared in SetUp are the host side of the export. They must start empty because
// a second export skips files that are already there, so leftovers would shorten the list the
// first export returns.
class DriverExport : public EnvFixture {
 protected:
  void SetUp() override {
    EnvFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here
    // before anything on the system is installed or deleted.
    if (IsSkipped()) return;
    install_velm(VELM_BIN);
    for (const char* d : {"/opt/system", "/opt/share/ppd", "/etc/cups", "/opt/velm-drv"}) {
      fs::remove_all(d);
    }
  }
  void TearDown() override {
    // gtest calls TearDown even after a skipped SetUp. The guard keeps these removals away from
    // the real /etc and /opt.
    if (in_sandbox()) {
      fs::remove(kInstallJson);
      fs::remove(kWhite);
    }
    EnvFixture::TearDown();
  }
};

TEST_F(DriverExport, FromTheDebToAPrintJob) {
  const std::string base = make_base(kEnv);
  set_container_type("crun");
  MemoryLog log;
  Container job(kEnv, log, false, true);
  job.run_backend().create_container(base, DriverPackage::CONTAINER_NAME);
  const std::string merge = merge_of(kEnv);
  // dpkg --root expects its database below the given root. An empty status file means that no
  // package is installed there.
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"}) {
    fs::create_directories(merge + "/" + d);
  }
  write_file(merge + "/var/lib/dpkg/status", "");
  write_file(merge + "/var/lib/dpkg/available", "");
  // wlfilter lies outside /usr/lib/cups, so the whitelist names it as a filter of the package.
  write_file(kWhite, json_dumps(Json{{kPkg, {{"cups_filters", {"/opt/velm-drv/bin/wlfilter"}}}}}));
  // Ties the package to its environment: the wrappers hand velm run the name velm-drv, not
  // e7u1Driver.
  write_file(kInstallJson, json_dumps(Json{{kPkg, {{"base_env", kEnv}}}}));

  DriverPackage pkg;
  pkg.cups_pre_install(merge);

  // All four driver programs are the same program, which reports argv[0], its arguments, PRINTER
  // and DEVICE_URI if set, and stdin, writes to descriptor 3 and exits with 7. Whatever the
  // wrappers change on the way therefore shows in its output.
  const std::string argprint = read_file(ARGPRINT);
  const std::vector<std::string> programs = {
      "/usr/lib/cups/filter/velmfilter", "/usr/lib/cups/backend/velmusb",
      "/usr/lib/cups/driver/velmdrv", "/opt/velm-drv/bin/wlfilter"};
  DebSpec spec{.package = kPkg,
               .files = {{"/usr/share/ppd/velm/vendor.ppd", "*PPD-Adobe: \"4.3\"\n"},
                         {"/usr/share/cups/model/velm/model.ppd", "*PPD-Adobe: \"4.3\"\n"},
                         {"/etc/cups/ppd/x.ppd", "*PPD-Adobe: \"4.3\"\n"},
                         {"/usr/share/cups/mime/velm.types", "application/x-velm\n"}},
               .executables = programs};
  for (const auto& p : programs) spec.files.emplace_back(p, argprint);
  TempDir debs("velm-debs");
  // Unpacks below merge and records the package there, which leaves the sandbox's own dpkg
  // database alone. The export that follows works on these unpacked files.
  const auto [status, out] =
      sh("dpkg --root=" + merge + " -i " + build_deb(spec, debs.path()).string());
  ASSERT_EQ(status, 0) << out;

  ::testing::internal::CaptureStdout();
  const auto [cups_files, mime] = pkg.cups_post_install(merge, kPkg);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(mime);
  const std::string lib = "/opt/system/lib/cups";
  // The order counts, and paths are compared as text, hence the double slash after merge. Data
  // files change directory, for example /etc/cups/ppd/x.ppd becomes /etc/cups/x.ppd. A filter or
  // backend gives two entries, the .velm companion in the environment and then the host wrapper;
  // the driver program gives a wrapper alone.
  EXPECT_THAT(cups_files, ElementsAreArray({
                              std::string("/opt/share/ppd/velm/vendor.ppd"),
                              std::string("/opt/system/resource/cups/model/velm/model.ppd"),
                              std::string("/opt/system/resource/cups/mime/velm.types"),
                              std::string("/etc/cups/x.ppd"),
                              merge + "//usr/lib/cups/filter/velmfilter.velm",
                              lib + "/filter/velmfilter",
                              merge + "//opt/velm-drv/bin/wlfilter.velm",
                              std::string("/opt/velm-drv/bin/wlfilter"),
                              merge + "//usr/lib/cups/backend/velmusb.velm",
                              lib + "/backend/velmusb",
                              lib + "/driver/velmdrv",
                          }));
  // The five kinds of generated file, as bytes and modes.
  const std::vector<std::tuple<std::string, std::string, mode_t>> generated = {
      {merge + "/usr/lib/cups/filter/velmfilter.velm",
       "#!/bin/bash\nexec -a \"$PRINTER\" '/usr/lib/cups/filter/velmfilter' \"$@\"", 0755},
      {lib + "/filter/velmfilter",
       "#!/bin/bash\n/usr/bin/velm run --redirect_io velm-drv "
       "'/usr/lib/cups/filter/velmfilter.velm' \"$@\"\n",
       0755},
      {merge + "/usr/lib/cups/backend/velmusb.velm",
       "#!/bin/bash\nexec -a \"$DEVICE_URI\" '/usr/lib/cups/backend/velmusb' \"$@\"", 0700},
      {lib + "/backend/velmusb",
       "#!/bin/bash\n/usr/bin/velm run --redirect_io 'velm-drv' "
       "'/usr/lib/cups/backend/velmusb.velm' \"$@\"\n",
       0700},
      {lib + "/driver/velmdrv",
       "#!/bin/bash\n/usr/bin/velm run --redirect_io velm-drv '/usr/lib/cups/driver/velmdrv' "
       "\"$@\"\n",
       0755},
  };
  // The companions set argv[0] with exec -a, from PRINTER for a filter and from DEVICE_URI for a
  // backend. Backends have mode 0700 because CUPS starts a backend as root when group and others
  // have no access to it.
  for (const auto& [path, bytes, mode] : generated) {
    EXPECT_EQ(read_file(path), bytes) << path;
    EXPECT_EQ(mode_of(path), mode) << path;
  }

  // A second export copies nothing new and takes no companion for a program; the companions
  // and the filter outside the wrapper directory are written again.
  const auto again = pkg.cups_post_install(merge, kPkg).first;
  // Eleven entries shrink to four: the four data files and the three wrappers under
  // /opt/system/lib/cups drop out.
  EXPECT_THAT(again, ElementsAreArray({merge + "//usr/lib/cups/filter/velmfilter.velm",
                                       merge + "//opt/velm-drv/bin/wlfilter.velm",
                                       std::string("/opt/velm-drv/bin/wlfilter"),
                                       merge + "//usr/lib/cups/backend/velmusb.velm"}));

  // As CUPS runs them: job, user, title, copies, options and a file, the data on stdin.
  const std::string args = "12 'print user' \"it's a title\" 1 'media=A4 sides=one' /tmp/job";
  // Six arguments, one bracketed line for each. A space or quote that gets split or reinterpreted
  // on the way through the wrapper, velm and crun would change the number or content of these
  // lines.
  const std::string expected_args =
      "arg=[12]\narg=[print user]\narg=[it's a title]\narg=[1]\narg=[media=A4 sides=one]\n"
      "arg=[/tmp/job]\n";
  // The assignments in env apply to the wrapper alone, and the pipeline's status is the wrapper's.
  // Descriptor 3 is opened on a file to see whether an extra descriptor reaches the program.
  auto run = [&](const std::string& wrapper, const std::string& env) {
    return sh("echo page | " + env + " " + wrapper + " " + args + " 3>/tmp/velm-fd3");
  };
  auto [fstatus, fout] =
      run(lib + "/filter/velmfilter", "PRINTER='Office Printer' DEVICE_URI='velmusb://q'");
  // 7 is the program's own exit status, so it has passed back through crun, velm and the wrapper.
  // Of the two newlines after page, one comes from echo and one from the reporting program.
  EXPECT_EQ(fstatus, 7) << fout;
  EXPECT_EQ(fout, "argv0=Office Printer\n" + expected_args +
                      "PRINTER=Office Printer\nDEVICE_URI=velmusb://q\nstdin=page\n\n");
  EXPECT_EQ(read_file("/tmp/velm-fd3"), "fd3\n");

  // PRINTER is not set here, so no PRINTER line may appear. The URI holds a space and a question
  // mark to test the quoting of exec -a.
  auto [bstatus, bout] = run(lib + "/backend/velmusb", "DEVICE_URI='velmusb://host/q?a=b c'");
  EXPECT_EQ(bstatus, 7) << bout;
  EXPECT_EQ(bout, "argv0=velmusb://host/q?a=b c\n" + expected_args +
                      "DEVICE_URI=velmusb://host/q?a=b c\nstdin=page\n\n");

  // With no companion in between, argv[0] stays the program's own path. Reading /dev/null gives
  // the empty stdin line.
  auto [dstatus, dout] = sh(lib + "/driver/velmdrv list </dev/null");
  EXPECT_EQ(dstatus, 7) << dout;
  EXPECT_EQ(dout, "argv0=/usr/lib/cups/driver/velmdrv\narg=[list]\nstdin=\n");
}

}  // namespace
}  // namespace velm::test
