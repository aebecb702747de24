// Whether a package is installed, read from dpkg's status file, judged against dpkg-query in
// the sandbox; and what a host without crun allows.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/container/container.h"
#include "common/container/crun.h"
#include "common/errors/errors.h"
#include "common/process/run.h"
#include "support/deb_fixture.h"
#include "support/memory_log.h"
#include "support/support.h"

namespace velm::test {
namespace {

using ::testing::ElementsAre;

// The format has no line end, so a pattern's matches run together in one string. For velm-fix-* a
// single installed package among the four is enough to make this true.
bool dpkg_query_says_installed(const std::string& package) {
  const auto r = process::run({"dpkg-query", "-W", "-f=${Status}", package});
  return r.status == 0 && r.output.find("install ok installed") != std::string::npos;
}

// One package per dpkg state, put into the sandbox's own database once for the whole suite.
// Nothing restores it between tests, so changes carry over: the cache test leaves
// velm-fix-installed on hold, and the last test removes crun.
class ContainerInstalled : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!in_sandbox()) return;
    TempDir debs;
    // A failed assertion in here leaves only the lambda, so the installs after it still run.
    auto install = [&](const DebSpec& spec, const std::string& how) {
      const auto deb = build_deb(spec, debs.path());
      const auto [status, out] = sh("dpkg " + how + " " + deb.string());
      ASSERT_EQ(status, 0) << out;
    };
    install({.package = "velm-fix-installed"}, "-i");
    // The conffile is what makes dpkg -r leave the package in the config-files state; without one,
    // the removal would leave no such remnant to test.
    install({.package = "velm-fix-conf",
             .files = {{"/etc/velm-fix-conf.conf", "x=1\n"}},
             .scripts = {{"conffiles", "/etc/velm-fix-conf.conf\n"}}},
            "-i");
    ASSERT_EQ(sh("dpkg -r velm-fix-conf").first, 0);
    install({.package = "velm-fix-unpacked"}, "--unpack");
    install({.package = "velm-fix-hold"}, "-i");
    // This changes only the selection, the first word of the status. The package stays installed,
    // yet it no longer reads "install ok installed".
    ASSERT_EQ(sh("echo velm-fix-hold hold | dpkg --set-selections").first, 0);
  }
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "installs packages";
  }
};

TEST_F(ContainerInstalled, AnswersAsDpkgQueryDoes) {
  struct Case {
    std::string package;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"crun", true},
      {"dpkg", true},
      {"velm-fix-installed", true},
      {"velm-fix-hold", false},  // "hold ok installed"
      {"velm-fix-conf", false},  // "deinstall ok config-files"
      {"velm-fix-unpacked", false},
      {"velm-no-such-package", false},
      {"velm-fix", false},  // a prefix of names is no name
      {"fix-installed", false},
      {"velm-fix-*", true},  // a pattern goes to dpkg-query, which matches four
      {"crun:amd64", true},  // so does an architecture
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    // dpkg-query is asked first, so that a wrong fixture is told apart from a wrong answer by
    // container_installed().
    EXPECT_EQ(dpkg_query_says_installed(c.package), c.installed) << "the fixture itself";
    EXPECT_EQ(Container::container_installed(c.package), c.installed);
  }
}

TEST_F(ContainerInstalled, PendingUpdatesAreDpkgQuerysToRead) {
  // An interrupted dpkg run left the package's newer state in the journal.
  write_file("/var/lib/dpkg/updates/0000",
             "Package: velm-fix-installed\nStatus: deinstall ok config-files\n"
             "Architecture: all\nVersion: 1.0\n\n");
  // The status file itself still says installed, so reading it alone would give the wrong answer
  // while the journal entry exists.
  EXPECT_FALSE(dpkg_query_says_installed("velm-fix-installed"));
  EXPECT_FALSE(Container::container_installed("velm-fix-installed"));
  fs::remove("/var/lib/dpkg/updates/0000");
  // Once the entry is gone the status file counts again, so the negative answer must not have been
  // kept.
  EXPECT_TRUE(Container::container_installed("velm-fix-installed"));
}

constexpr const char* kCache = "/var/lib/velm/dpkg-status.cache";

// Builds the identity text that a kept-answers file must carry in its first line to be believed:
// device, inode, size, then modification and change time. Nanoseconds are not padded, so 5 s and 7
// ns read "5.7". This has to match the cache's own format to the letter, or the believed case
// below fails.
std::string identity_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return fmt::format("{} {} {} {}.{} {}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

TEST_F(ContainerInstalled, KeptAnswersLastWhileTheStatusFileIsTheSame) {
  fs::create_directories("/var/lib/velm");
  // Starting without a cache means that the first call has to write one, which the check two lines
  // on confirms.
  fs::remove(kCache);
  ASSERT_TRUE(Container::container_installed("velm-fix-installed"));
  ASSERT_TRUE(fs::exists(kCache));
  EXPECT_TRUE(Container::container_installed("velm-fix-installed"));

  // Another file of the same size and times at the same name: only its identity tells.
  const std::string status = "/var/lib/dpkg/status";
  struct stat before {};
  ASSERT_EQ(::stat(status.c_str(), &before), 0);
  std::string text = read_file(status);
  const std::string stanza = "Package: velm-fix-installed\nStatus: install ok installed\n";
  const auto at = text.find(stanza);
  ASSERT_NE(at, std::string::npos);
  // The three spaces at the end make up for "hold" being three letters shorter than "install", so
  // the file size does not change.
  text.replace(at, stanza.size(), "Package: velm-fix-installed\nStatus: hold ok installed   \n");
  write_file(status + "-new", text);
  // Access and modification time can be copied, but the change time cannot be set this way. That
  // and the new inode are what still tell the two files apart.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (status + "-new").c_str(), times, 0), 0);
  fs::rename(status + "-new", status);
  EXPECT_FALSE(dpkg_query_says_installed("velm-fix-installed"));
  EXPECT_FALSE(Container::container_installed("velm-fix-installed"));

  // A kept answer counts only from a whole file that root alone could have written.
  struct Case {
    const char* what;
    mode_t mode;
    bool whole;
    bool believed;
  };
  const std::vector<Case> cases = {
      {"root's whole file", 0644, true, true},
      {"others may write it", 0666, true, false},
      {"its group may write it", 0664, true, false},
      {"cut short", 0644, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(kCache);
    // The planted answer is untrue: no such package exists, so a true result can only come from
    // this file. The identity is taken anew here because the status file was replaced above.
    write_file(kCache, "velm-dpkg-status 1 " + identity_of(status) +
                           "\nvelm-no-such-package\t0 install ok installed\n" +
                           (c.whole ? "end\n" : ""));
    // The mode is set explicitly because the umask may cut bits when a file is created: 0666 under
    // a umask of 022 would become 0644 and test nothing.
    ASSERT_EQ(::chmod(kCache, c.mode), 0);
    EXPECT_EQ(Container::container_installed("velm-no-such-package"), c.believed);
  }
  fs::remove(kCache);
  EXPECT_FALSE(Container::container_installed("velm-no-such-package"));
}

// Last: crun goes for the rest of this program.
TEST_F(ContainerInstalled, WithoutCrunNoJobObjectCanBeBuilt) {
  MemoryLog log;
  fs::create_directories("/etc/velm");
  write_file("/etc/velm/velm.json", R"({"container": "crun"})");
  // Built while crun is still installed, since no such object can be made afterwards; the switch
  // at the end needs one.
  Container job("e7", log);
  log.clear();

  ASSERT_EQ(sh("dpkg -r --force-depends crun").first, 0);
  EXPECT_FALSE(Container::container_installed("crun"));
  EXPECT_FALSE(dpkg_query_says_installed("crun"));

  // Chroot mode is refused too, so crun is required even when chroot is the back-end asked for.
  for (bool chroot : {false, true}) {
    log.clear();
    try {
      Container other("e7", log, chroot);
      ADD_FAILURE() << "built without crun";
    } catch (const VelmError& e) {
      EXPECT_EQ(e.entry(), VelmErrors::CONTAINER_NOT_INSTALL);
    }
    EXPECT_THAT(log.records(),
                ElementsAre(std::pair<std::string, std::string>(
                    "ERROR", std::string(VelmErrors::CONTAINER_NOT_INSTALL.message))));
  }
  // A job switching environment keeps what it had.
  Container* before = job.container.get();
  EXPECT_THROW(job.select_container("shadow", log), VelmError);
  EXPECT_EQ(job.base, "e7");
  EXPECT_EQ(job.container.get(), before);
  EXPECT_THROW(Crun("e7", log), VelmError);
}

}  // namespace
}  // namespace velm::test
