// copy_file, the copies into an environment root, resolve_link, velm_vp_cp and resolve_copy on
// real trees in the sandbox.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "common/utils/shell_utils.h"
#include "support/fresh_process.h"
#include "support/memory_log.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Permission bits including setuid, setgid and sticky. It uses lstat, so a link is not followed,
// and it returns 0 when the path cannot be read, which looks the same as a file of mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Works on fixed paths of the real file system, because the functions under test have such paths
// built in. The tests share those paths, so they rely on the cleaning before and after each one.
class Trees : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before clean(), which deletes system paths such as /sysroot: a fatal failure returns
    // here and nothing is removed.
    ASSERT_TRUE(test::in_sandbox());
    ASSERT_EQ(::geteuid(), 0u);
    // Removes what an aborted earlier run may have left.
    clean();
  }
  // The unmount comes before clean(), since a directory that is still a mount point cannot be
  // removed. Its result is ignored, as just one of the tests mounts anything there.
  void TearDown() override {
    ::umount2("/tmp/full", MNT_DETACH);
    clean();
  }
  static void clean() {
    std::error_code ec;
    for (const char* p :
         {"/tmp/p", "/tmp/c", "/tmp/full", "/opt/velm-applications", "/sysroot", "/etc/y",
          "/usr/lib/velm-b", "/tmp/evil", "/tmp/r", "/tmp/zones", "/tmp/outside"}) {
      // The error code overload does not throw, so one path that cannot be removed does not keep
      // the others. A link such as /tmp/p in the last test is removed itself, not its target.
      fs::remove_all(p, ec);
    }
  }
};

TEST_F(Trees, CopyFileMainPaths) {
  write_file("/tmp/c/src", "content");
  // A mode that a newly created file would not get by default, so finding it on the target proves
  // that it was copied.
  ASSERT_EQ(::chmod("/tmp/c/src", 0750), 0);

  ShellUtils::copy_file("/tmp/c/src", "/tmp/c/new/tree/dst");
  EXPECT_EQ(read_file("/tmp/c/new/tree/dst"), "content");
  EXPECT_EQ(mode_of("/tmp/c/new/tree/dst"), 0750u);

  // The trailing separator marks a directory that does not exist yet: it is created and the file
  // keeps its source name inside it.
  ShellUtils::copy_file("/tmp/c/src", "/tmp/c/into/");
  EXPECT_EQ(read_file("/tmp/c/into/src"), "content");

  ShellUtils::copy_file("/tmp/c/src", "/tmp/c/into");  // an existing directory
  EXPECT_EQ(read_file("/tmp/c/into/src"), "content");

  // The old content is longer than the new, so a copy that failed to truncate would leave a tail
  // behind "content".
  write_file("/tmp/c/long", "a much longer old content");
  ShellUtils::copy_file("/tmp/c/src", "/tmp/c/long");
  EXPECT_EQ(read_file("/tmp/c/long"), "content");

  // A missing source is not an exception. The parent of the target is made all the same, but no
  // target.
  ShellUtils::copy_file("/tmp/c/missing", "/tmp/c/m/dst");
  EXPECT_TRUE(fs::is_directory("/tmp/c/m"));
  EXPECT_FALSE(fs::exists("/tmp/c/m/dst"));

  // A target without any "/" has no directory part to create, and this case does throw.
  EXPECT_THROW(ShellUtils::copy_file("/tmp/c/src", "no-directory-part"), fs::filesystem_error);
}

TEST_F(Trees, CopyFileFaults) {
  write_file("/tmp/c/src", "content");
  // Opening the target for writing with truncation would empty the source before it was read.
  ShellUtils::copy_file("/tmp/c/src", "/tmp/c/src");
  EXPECT_EQ(read_file("/tmp/c/src"), "content") << "a copy onto itself keeps the source";

  write_file("/tmp/c/victim", "victim");
  fs::create_symlink("/tmp/c/victim", "/tmp/c/link");
  // The link is replaced by a regular file; writing through it would have changed the victim.
  ShellUtils::copy_file("/tmp/c/src", "/tmp/c/link");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("/tmp/c/link")));
  EXPECT_EQ(read_file("/tmp/c/link"), "content");
  EXPECT_EQ(read_file("/tmp/c/victim"), "victim");

  // Opening a pipe for reading blocks until a writer comes, so a failure here would show as a
  // hanging test.
  ASSERT_EQ(::mkfifo("/tmp/c/fifo", 0644), 0);
  ShellUtils::copy_file("/tmp/c/fifo", "/tmp/c/from-fifo");  // returns, copies nothing
  EXPECT_FALSE(fs::exists("/tmp/c/from-fifo"));

  // A full disk leaves the old target whole and no temporary file behind.
  fs::create_directories("/tmp/full");
  // The file system holds 64 KiB and the source is 1 << 20 bytes, 16 times as much, so the copy
  // runs out of space partway.
  ASSERT_EQ(::mount("tmpfs", "/tmp/full", "tmpfs", 0, "size=64k"), 0);
  write_file("/tmp/full/target", "old");
  write_file("/tmp/c/big", std::string(1 << 20, 'x'));
  ShellUtils::copy_file("/tmp/c/big", "/tmp/full/target");
  EXPECT_EQ(read_file("/tmp/full/target"), "old");
  // Counts the directory entries: 1 is the target, and a leftover temporary file would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator("/tmp/full"), fs::directory_iterator()), 1);
}

// The names as a vector, the form in which the tests pass them on and count them.
std::vector<std::string> account_names() {
  return {ShellUtils::USER_CONFIG.begin(), ShellUtils::USER_CONFIG.end()};
}

// The host's account files as a new root receives them: every one present (uid_list excepted),
// shadow-type files 0640, /etc/localtime a link to a zone file of our own.
void host_account_files() {
  for (const auto& name : account_names()) {
    const fs::path p = "/etc/" + name;
    std::error_code ec;
    // uid_list is removed to have one file that the host lacks. localtime goes because
    // create_symlink below fails on an existing name.
    if (name == "uid_list" || name == "localtime") {
      fs::remove(p, ec);
      continue;
    }
    if (!fs::exists(p)) write_file(p, "host " + name + "\n");
    if (name.find("shadow") != std::string::npos) {
      // A fatal assertion in a helper returns from the helper alone; the calling test would carry
      // on.
      ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    }
  }
  // The two zones hold different text, so a test can tell which one was copied and whether the
  // other was overwritten.
  write_file("/tmp/zones/Host", "TZif host zone");
  write_file("/tmp/zones/Root", "TZif zone the root's link names");
  fs::create_symlink("/tmp/zones/Host", "/etc/localtime");
}

TEST_F(Trees, AccountFilesLandInsideTheRoot) {
  host_account_files();
  // The root's own links: read from the host they name host files, which must stay as they are.
  fs::create_directories("/tmp/r/etc");
  // Both links are absolute and lead out of /tmp/r. A copy that followed them would overwrite
  // /tmp/zones/Root and /tmp/outside/passwd, which are compared at the end.
  fs::create_symlink("/tmp/zones/Root", "/tmp/r/etc/localtime");
  write_file("/tmp/outside/passwd", "outside");
  fs::create_symlink("/tmp/outside/passwd", "/tmp/r/etc/passwd");

  std::vector<std::string> reports;
  ShellUtils::copy_account_files(account_names(), "/tmp/r",
                                 [&](const std::string& line) { reports.push_back(line); });
  // Comparing with an empty vector prints the unexpected reports on failure, which a check with
  // empty() would not.
  EXPECT_EQ(reports, std::vector<std::string>{});
  for (const auto& name : account_names()) {
    const fs::path target = "/tmp/r/etc/" + name;
    if (name == "uid_list") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "a missing host file is skipped";
      continue;
    }
    // The links prepared above must have given way to regular files.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << name;
    EXPECT_EQ(read_file(target), read_file("/etc/" + name)) << name;
    struct stat host {};
    // stat follows /etc/localtime to the zone file, whose mode the copy has to carry, whereas
    // mode_of looks at the target itself.
    ASSERT_EQ(::stat(("/etc/" + name).c_str(), &host), 0);
    EXPECT_EQ(mode_of(target), host.st_mode & 07777) << name;
  }
  EXPECT_EQ(read_file("/tmp/r/etc/localtime"), "TZif host zone");
  EXPECT_EQ(read_file("/tmp/zones/Root"), "TZif zone the root's link names");
  EXPECT_EQ(read_file("/tmp/outside/passwd"), "outside");
}

TEST_F(Trees, AccountFilesFollowTheRootsLinksInsideIt) {
  host_account_files();
  fs::create_directories("/tmp/r");
  fs::create_directories("/tmp/outside");
  fs::create_symlink("/tmp/outside", "/tmp/r/etc");  // inside the root: /tmp/r/tmp/outside
  std::vector<std::string> reports;
  auto report = [&](const std::string& line) { reports.push_back(line); };
  // Where the link leads inside the root nothing is there yet: a failure, and nothing outside.
  ShellUtils::copy_account_files({"passwd", "group"}, "/tmp/r", report);
  // One report per name: the second file is still tried after the first has failed.
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_TRUE(fs::is_empty("/tmp/outside"));
  reports.clear();
  // The link text /tmp/outside, read with /tmp/r as the root, names this directory. Once it exists
  // the same call succeeds, and the host's /tmp/outside stays empty.
  fs::create_directories("/tmp/r/tmp/outside");
  ShellUtils::copy_account_files({"passwd", "group"}, "/tmp/r", report);
  EXPECT_EQ(reports, std::vector<std::string>{});
  EXPECT_EQ(read_file("/tmp/r/tmp/outside/passwd"), read_file("/etc/passwd"));
  EXPECT_TRUE(fs::is_empty("/tmp/outside"));
}

TEST_F(Trees, AccountFileFailuresAreReportedAndTheLoopGoesOn) {
  host_account_files();
  // With a regular file in place of the directory, no target below /tmp/r/etc can be created, so
  // each copy fails.
  write_file("/tmp/r/etc", "a file where etc should be");
  std::vector<std::string> reports;
  ShellUtils::copy_account_files(account_names(), "/tmp/r",
                                 [&](const std::string& line) { reports.push_back(line); });
  // A missing host file is skipped in silence and not counted as a failure, hence one report less
  // than there are names.
  ASSERT_EQ(reports.size(), account_names().size() - 1) << "all but the missing uid_list";
  for (const auto& line : reports) {
    // The general failure prefix. A denied permission has a different one, which
    // AccountFilesDeniedSayPermission checks.
    EXPECT_TRUE(line.starts_with("拷贝配置文件失败: ")) << line;
    EXPECT_NE(line.find("/tmp/r/etc/"), std::string::npos) << line;
  }
}

// Runs in a process of its own, started by name through run_fresh, because giving up root cannot
// be undone for the tests that follow. args holds the file names and the printed lines are the
// reports.
VELM_FRESH_CASE(account_files_as_nobody) {
  // The group is changed first, as a process that has given up root may no longer change it. The
  // code 2 makes the status check in the test fail instead of letting it run on as root.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
  ShellUtils::copy_account_files(
      args, "/tmp/r", [](const std::string& line) { std::printf("%s\n", line.c_str()); });
  return 0;
}

TEST_F(Trees, AccountFilesDeniedSayPermission) {
  fs::create_directories("/tmp/r");  // root's, 0755: nobody cannot make etc in it
  auto [status, out] = test::run_fresh("account_files_as_nobody", {"passwd", "shadow"});
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  int denied = 0;
  // The bool adds 1 for each matching line, so the 2 expected below means one denial for each of
  // the two names.
  for (std::string line; std::getline(lines, line);) denied += line.starts_with("权限不足: ");
  EXPECT_EQ(denied, 2) << out;
  EXPECT_FALSE(fs::exists("/tmp/r/etc"));
}

// A tree of links below /tmp/p with one question to it. The link paths are relative to /tmp/p,
// while the targets are stored as written, so an absolute one reads like a path on the host.
struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // link path -> target
  std::string package_path, path, expected;
};

TEST_F(Trees, ResolveLinkStaysInsideTheTree) {
  // Targets are read with the package as the root. In "relative then absolute", usr/bin/a leads to
  // /tmp/p/usr/lib/a, whose target /opt/x becomes /tmp/p/opt/x. Climbing stops at the root:
  // ../../etc/x from /tmp/p gives /tmp/p/etc/x. The final targets are not created, so a result
  // need not exist.
  const std::vector<LinkCase> cases = {
      {"absolute", {{"usr/lib/a", "/usr/lib/b"}}, "/tmp/p", "/tmp/p/usr/lib/a", "/tmp/p/usr/lib/b"},
      {"relative then absolute",
       {{"usr/bin/a", "../lib/a"}, {"usr/lib/a", "/opt/x"}},
       "/tmp/p",
       "/tmp/p/usr/bin/a",
       "/tmp/p/opt/x"},
      {"climbing relative", {{"a", "../../etc/x"}}, "/tmp/p", "/tmp/p/a", "/tmp/p/etc/x"},
      {"climbing absolute", {{"a", "/../etc/x"}}, "/tmp/p", "/tmp/p/a", "/tmp/p/etc/x"},
      {"trailing separator", {{"a", "/usr/b"}}, "/tmp/p/", "/tmp/p/a", "/tmp/p/usr/b"},
      {"link in a parent",
       {{"lib", "usr/lib"}, {"usr/lib/x", "y"}},
       "/tmp/p",
       "/tmp/p/lib/x",
       "/tmp/p/usr/lib/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Rebuilt for each case, because several cases create a link of the same name.
    fs::remove_all("/tmp/p", ec);
    fs::create_directories("/tmp/p/usr/bin");
    fs::create_directories("/tmp/p/usr/lib");
    for (const auto& [link, target] : c.links) fs::create_symlink(target, "/tmp/p/" + link);
    EXPECT_EQ(resolve_link(c.path, c.package_path), fs::path(c.expected));
  }
  // The links name each other, so following them has to end in an error and not run forever.
  fs::create_symlink("loop2", "/tmp/p/loop1");
  fs::create_symlink("loop1", "/tmp/p/loop2");
  EXPECT_THROW(resolve_link("/tmp/p/loop1", "/tmp/p"), fs::filesystem_error);
  // The usr directory is left from the last case, so the path exists and the error is about its
  // not being a link.
  EXPECT_THROW(resolve_link("/tmp/p/usr", "/tmp/p"), fs::filesystem_error);  // not a link
}

TEST_F(Trees, VpCopyPlacesFilesAndPolicies) {
  write_file("/tmp/p/usr/share/x", "x");
  ASSERT_EQ(::chmod("/tmp/p/usr/share/x", 0700), 0);
  write_file("/opt/velm-applications/e7u1/merge/usr/lib/x", "env");
  write_file("/tmp/p/usr/share/polkit-1/actions/org.x.policy", "policy");
  write_file("/tmp/p/usr/share/polkit-1/actions/README", "readme");
  write_file("/tmp/p/usr/share/other/org.y.policy", "other");

  // The prefix /tmp/p is cut off and the rest is placed below /opt/velm-applications/vpws/vp, with
  // the mode of the source.
  ShellUtils::velm_vp_cp("/tmp/p/usr/share/x", false);
  EXPECT_EQ(read_file("/opt/velm-applications/vpws/vp/usr/share/x"), "x");
  EXPECT_EQ(mode_of("/opt/velm-applications/vpws/vp/usr/share/x"), 0700u);
  // The icons flag sets 0644 in place of the source's 0700, also on a target that already exists.
  ShellUtils::velm_vp_cp("/tmp/p/usr/share/x", false, /*icons=*/true);
  EXPECT_EQ(mode_of("/opt/velm-applications/vpws/vp/usr/share/x"), 0644u);

  // Called with 5, the function cuts off /opt/velm-applications/e7u1/merge, which leaves
  // usr/lib/x.
  ShellUtils::velm_vp_cp("/opt/velm-applications/e7u1/merge/usr/lib/x", false, false, 5);
  EXPECT_EQ(read_file("/opt/velm-applications/vpws/vp/usr/lib/x"), "env");

  // A policy file goes to the host's own polkit directory instead of the vp tree; with true as the
  // second argument it goes below /opt/system/resource.
  ShellUtils::velm_vp_cp("/tmp/p/usr/share/polkit-1/actions/org.x.policy", false, false, 4);
  EXPECT_EQ(read_file("/usr/share/polkit-1/actions/org.x.policy"), "policy");
  ShellUtils::velm_vp_cp("/tmp/p/usr/share/polkit-1/actions/org.x.policy", true);
  EXPECT_EQ(read_file("/opt/system/resource/polkit-1/actions/org.x.policy"), "policy");
  // Directory and suffix both count: README in the policy directory and a .policy file in another
  // directory are copied like ordinary files.
  ShellUtils::velm_vp_cp("/tmp/p/usr/share/polkit-1/actions/README", false);
  EXPECT_EQ(read_file("/opt/velm-applications/vpws/vp/usr/share/polkit-1/actions/README"),
            "readme");
  ShellUtils::velm_vp_cp("/tmp/p/usr/share/other/org.y.policy", false);
  EXPECT_EQ(read_file("/opt/velm-applications/vpws/vp/usr/share/other/org.y.policy"), "other");
}

TEST_F(Trees, VpCopyFailuresAndLinks) {
  test::MemoryLog log;
  // A missing source makes the target directory and logs nothing, whereas the same call with the
  // icons flag logs one error.
  ShellUtils::velm_vp_cp("/tmp/p/usr/share/missing", false, false, 3, &log);
  EXPECT_TRUE(fs::is_directory("/opt/velm-applications/vpws/vp/usr/share"));
  EXPECT_FALSE(fs::exists("/opt/velm-applications/vpws/vp/usr/share/missing"));
  EXPECT_TRUE(log.errors().empty());
  ShellUtils::velm_vp_cp("/tmp/p/usr/share/missing", false, true, 3, &log);
  EXPECT_EQ(log.errors(),
            std::vector<std::string>{"copy file /tmp/p/usr/share/missing to "
                                     "/opt/velm-applications/vpws/vp/usr/share/missing failed"});

  // A link in the package points inside the package, never at the host's file.
  write_file("/etc/y", "host");
  fs::create_directories("/tmp/p/usr/share/doc");
  fs::create_symlink("/etc/y", "/tmp/p/usr/share/doc/x");
  // The link is read as /tmp/p/etc/y, which does not exist yet, so nothing is copied although the
  // host has an /etc/y.
  ShellUtils::velm_vp_cp("/tmp/p/usr/share/doc/x", false);
  EXPECT_FALSE(fs::exists("/opt/velm-applications/vpws/vp/usr/share/doc/x"));
  write_file("/tmp/p/etc/y", "package");
  ShellUtils::velm_vp_cp("/tmp/p/usr/share/doc/x", false);
  EXPECT_EQ(read_file("/opt/velm-applications/vpws/vp/usr/share/doc/x"), "package");

  // A link inside the vp tree is followed inside it only.
  write_file("/tmp/p/usr/bin/tool", "tool");
  // Relies on the calls above having created vp/usr. Read with the vp tree as the root, the link
  // leads to vp/tmp/evil, which is missing until the test creates it.
  fs::create_symlink("/tmp/evil", "/opt/velm-applications/vpws/vp/usr/bin");
  EXPECT_THROW(ShellUtils::velm_vp_cp("/tmp/p/usr/bin/tool", false), std::system_error)
      << "a dangling link in the way is an error, as for mkdir -p";
  fs::create_directories("/opt/velm-applications/vpws/vp/tmp/evil");
  ShellUtils::velm_vp_cp("/tmp/p/usr/bin/tool", false);
  EXPECT_FALSE(fs::exists("/tmp/evil"));
  EXPECT_EQ(read_file("/opt/velm-applications/vpws/vp/tmp/evil/tool"), "tool");
}

TEST_F(Trees, VpCopyNeverReplacesAPolicyOfAHostPackage) {
  const std::string owned = "/usr/share/polkit-1/actions/org.velm.owned.policy";
  const std::string deb = "/tmp/c/velm-owned";
  // The least that dpkg needs for a package. It is really installed, so that dpkg's database lists
  // the policy as owned.
  write_file(deb + "/DEBIAN/control",
             "Package: velm-owned-policy\nVersion: 1\nArchitecture: all\n"
             "Maintainer: t <t@example.invalid>\nDescription: test\n");
  write_file(deb + owned, "host");
  auto [st, out] = test::sh("dpkg-deb --build " + deb + " /tmp/c/o.deb && dpkg -i /tmp/c/o.deb");
  ASSERT_EQ(st, 0) << out;

  write_file("/tmp/p" + owned, "package");
  write_file("/tmp/p/usr/share/polkit-1/actions/org.velm.free.policy", "package");
  // This policy exists on the host too, but belongs to no package. It is overwritten, which shows
  // that ownership decides and not mere existence.
  write_file("/usr/share/polkit-1/actions/org.velm.free.policy", "stale");
  test::MemoryLog log;
  ShellUtils::velm_vp_cp("/tmp/p" + owned, false, false, 3, &log);
  ShellUtils::velm_vp_cp("/tmp/p/usr/share/polkit-1/actions/org.velm.free.policy", false, false, 3,
                         &log);
  EXPECT_EQ(read_file(owned), "host");
  // The single error belongs to the owned policy, since the second call succeeds.
  EXPECT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(read_file("/usr/share/polkit-1/actions/org.velm.free.policy"), "package");
  // clean() removes files but not dpkg's record, so the package has to be purged here.
  test::sh("dpkg --purge velm-owned-policy");
}

TEST_F(Trees, ResolveCopyBringsFilesBackIntoTheUnpackTree) {
  const std::string env = "/opt/velm-applications/e7u1/merge";
  write_file(env + "/usr/share/a/b", "b");
  fs::create_directories("/tmp/p");
  // The path below merge is kept: usr/share/a/b in the environment becomes /tmp/p/usr/share/a/b.
  ShellUtils::resolve_copy(env + "/usr/share/a/b", "/tmp/p");
  EXPECT_EQ(read_file("/tmp/p/usr/share/a/b"), "b");

  // Without an unpack tree the function has to create it, and the trailing separator must not
  // change the result.
  fs::remove_all("/tmp/p");
  ShellUtils::resolve_copy(env + "/usr/share/a/b", "/tmp/p/");
  EXPECT_EQ(read_file("/tmp/p/usr/share/a/b"), "b") << "trailing separator";

  // Links are followed inside the environment: its /usr/lib/velm-b, not the host's.
  write_file(env + "/usr/lib/velm-b", "env");
  write_file("/usr/lib/velm-b", "host");
  fs::create_symlink("/usr/lib/velm-b", env + "/usr/share/a/link");
  ShellUtils::resolve_copy(env + "/usr/share/a/link", "/tmp/p");
  EXPECT_EQ(read_file("/tmp/p/usr/share/a/link"), "env");

  // ".." in the source path never reaches out of the unpack tree.
  write_file(env + "/tmp/evil", "e");
  // merge lies four levels deep, so five steps up reach the host's root and the plain path would
  // name /tmp/evil.
  ShellUtils::resolve_copy(env + "/../../../../../tmp/evil", "/tmp/p");
  EXPECT_FALSE(fs::exists("/tmp/evil"));

  // What the environment keeps from other users (its /etc/shadow, a copy-up of the host's in an
  // environment over the host), directly or through a link, is copied neither back into the
  // unpack tree nor into the host-side package's tree.
  test::MemoryLog log;
  write_file(env + "/etc/shadow", "root:secret:::\n");
  // 0640 denies reading to other users, and that bit decides whether a file may be copied out.
  ASSERT_EQ(::chmod((env + "/etc/shadow").c_str(), 0640), 0);
  fs::create_symlink("/etc/shadow", env + "/usr/share/a/made.policy");
  // The link itself looks harmless; the check has to apply to the file it leads to, the
  // environment's own /etc/shadow.
  ShellUtils::resolve_copy(env + "/usr/share/a/made.policy", "/tmp/p");
  EXPECT_FALSE(fs::exists("/tmp/p/usr/share/a/made.policy"));
  ShellUtils::velm_vp_cp(env + "/usr/share/a/made.policy", false, false, 5, &log);
  EXPECT_FALSE(fs::exists("/opt/velm-applications/vpws/vp/usr/share/a/made.policy"));
  EXPECT_EQ(log.errors(),
            std::vector<std::string>{env + "/usr/share/a/made.policy is not readable "
                                           "by everyone; not copied: Permission denied"});
}

TEST_F(Trees, ResolveCopyOfALinkMissingOnTheHost) {
  const std::string env = "/opt/velm-applications/e7u1/merge";
  write_file(env + "/usr/lib/only-in-env", "env");
  fs::create_directories(env + "/usr/share");
  // The target exists in the environment but not at the same path on the host, which is what
  // triggers the message below.
  fs::create_symlink("/usr/lib/only-in-env", env + "/usr/share/l");
  fs::create_directories("/tmp/p");

  testing::internal::CaptureStdout();
  ShellUtils::resolve_copy(env + "/usr/share/l", "/tmp/p");
  // The text is compared exactly, wording included, so a reworded message fails here.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "/tmp/p/usr/share/l not exit\n");
  EXPECT_EQ(read_file("/tmp/p/usr/share/l"), "env") << "the copy is still made";

  testing::internal::CaptureStdout();
  ShellUtils::resolve_copy(env + "/usr/share/l", "/tmp/p");  // deletes the old copy first
  // Nothing is printed the second time, when a copy from the first run is already in place.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_file("/tmp/p/usr/share/l"), "env");
}

TEST_F(Trees, ResolveCopyReplacesAForeignUnpackTree) {
  const std::string env = "/opt/velm-applications/e7u1/merge";
  write_file(env + "/usr/x", "x");
  write_file("/tmp/c/elsewhere/keep", "keep");
  // The unpack path is a link to someone else's directory. It has to be replaced by a real
  // directory, since writing through it would put usr/x into /tmp/c/elsewhere.
  fs::create_symlink("/tmp/c/elsewhere", "/tmp/p");
  ShellUtils::resolve_copy(env + "/usr/x", "/tmp/p");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status("/tmp/p")));
  EXPECT_EQ(read_file("/tmp/p/usr/x"), "x");
  EXPECT_FALSE(fs::exists("/tmp/c/elsewhere/usr"));
}

}  // namespace
}  // namespace velm
