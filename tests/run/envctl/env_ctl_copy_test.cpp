// Copies between the host and environments laid out as the system lays them out (one real
// overlay per base directory): where each path lands, what a copy keeps of its source, and the
// requests that must leave the host untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

#include "common/container/container.h"
#include "common/errors/errors.h"
#include "common/process/run.h"
#include "run/envctl/env_ctl.h"
#include "support/env_fixture.h"
#include "support/memory_log.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"
#include "support/terminal_stdin.h"

namespace velm::test {
namespace {

const std::string kAppsRoot = "/opt/velm-applications";
const std::string kMerge = kAppsRoot + "/e7u1/merge";
const std::string kShadowMerge = kAppsRoot + "/shadow/merge";
const std::string kHost = "/srv/copy-host";

struct Outcome {
  bool ok;
  std::string out;
};

Outcome cp(const std::string& src, const std::string& dest) {
  bool ok = false;
  std::string out = output_of([&] { ok = EnvCtl().copy_file_bidirectional(src, dest); });
  return {ok, out};
}

// Every entry below `dir` with its type, mode, size and content: what "untouched" compares.
std::string tree_of(const std::string& dir) {
  return sh("cd '" + dir +
            "' 2>/dev/null && find . -printf '%p %y %m %s %l\\n' | sort && "
            "find . -type f -exec md5sum {} + | sort")
      .second;
}

// Both environments laid out and mounted by the system's own code, as an install or a run does
// it: one overlay per base directory on merge/usr, merge/etc, ..., and merge itself a plain
// directory with the merged-usr links.
class Copy : public EnvFixture {
 protected:
  void SetUp() override {
    EnvFixture::SetUp();
    if (IsSkipped()) return;
    set_container_type("crun");
    for (const std::string env : {"e7u1", "shadow"}) {
      const std::string base = make_base(env);
      write_file(base + "/etc/hosts", env + " hosts\n");
      Container job(env, log);
      job.run_backend().create_container(base, "velm-copy");
    }
    ASSERT_FALSE(fs::is_empty(kMerge + "/usr"));
    fs::create_directories(kHost);
    write_file(kHost + "/a.txt", "host a\n");
    fs::create_directories("/home/user");
  }
  void TearDown() override {
    if (in_sandbox()) {
      fs::current_path("/");
      sh("rm -rf " + kHost + " /home/user /usrx /srv/secret");
    }
    EnvFixture::TearDown();
  }

  // What the environments hold of their own: their upper layers.
  static std::string uppers() {
    return tree_of(kAppsRoot + "/e7u1/upper") + tree_of(kAppsRoot + "/shadow/upper");
  }

  MemoryLog log;
};

TEST_F(Copy, RefusesPathPairsItCannotCopy) {
  struct Case {
    std::string src, dest, out;
  };
  const std::vector<Case> cases = {
      {"e7u1:etc/hosts", "shadow:etc/hosts",
       "错误: 源路径和目标路径都是环境路径或都不是环境路径\n"
       "请确保一个路径是环境路径(格式: env_name:relative_path)，另一个是普通路径\n"},
      {"/srv/a", "/srv/b",
       "错误: 源路径和目标路径都是普通路径\n请确保一个路径是环境路径(格式: "
       "env_name:relative_path)\n"},
      {"e7:etc/hosts", "/srv/x", "错误: 不支持的环境 'e7'\n"},
      {"/srv/x", "E7U1:etc/x", "错误: 不支持的环境 'E7U1'\n"},
      {":etc/hosts", "/srv/x", "错误: 不支持的环境 ''\n"},
      {"/tmp/a:b", "/tmp/c", "错误: 不支持的环境 '/tmp/a'\n"},
      {"e7u1:nope", "/srv/x", "错误: 源文件 '/opt/velm-applications/e7u1/merge/nope' 不存在\n"},
      {"e7u1:///etc/nope", "/srv/x",
       "错误: 源文件 '/opt/velm-applications/e7u1/merge/etc/nope' 不存在\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = cp(c.src, c.dest);
    EXPECT_FALSE(r.ok) << c.src;
    EXPECT_EQ(r.out, c.out) << c.src << " " << c.dest;
  }
  // A dangling link is missing too.
  fs::create_symlink("/nowhere", kMerge + "/dangling");
  EXPECT_EQ(cp("e7u1:dangling", "/srv/x").out,
            "错误: 源文件 '/opt/velm-applications/e7u1/merge/dangling' 不存在\n");
  // The internal halves check their own argument.
  EXPECT_EQ(output_of([] {
              EXPECT_FALSE(EnvCtl()._copy_to_env("/srv/a", "/srv/b"));
              EXPECT_FALSE(EnvCtl()._copy_from_env("/srv/a", "/srv/b"));
            }),
            "错误: 目标路径格式应为 env_name:relative_path\n"
            "错误: 源路径格式应为 env_name:relative_path\n");
  EXPECT_FALSE(fs::exists("/srv/x"));
}

TEST_F(Copy, EachPathLandsWhereItsFirstComponentSays) {
  struct Case {
    std::string dest;    // into an environment
    std::string landed;  // where the file is afterwards
  };
  const std::vector<Case> into = {
      {"e7u1:home/user/a.txt", "/home/user/a.txt"},
      {"e7u1:usr/local/bin/tool", kMerge + "/usr/local/bin/tool"},
      {"shadow:etc/x.conf", kShadowMerge + "/etc/x.conf"},
      {"e7u1:usr", kMerge + "/usr/a.txt"},  // an existing directory takes the file by its name
      {"e7u1:usrx/y", "/usrx/y"},
      {"e7u1:./usr/y", "/usr/y"},
      {"e7u1:lib64/x", kMerge + "/lib64/x"},
      {"e7u1://etc/two", kMerge + "/etc/two"},
      {"e7u1:usr/share/a:b", kMerge + "/usr/share/a:b"},
      {"e7u1:opt/tools/", kMerge + "/opt/tools/a.txt"},
  };
  for (const auto& c : into) {
    const Outcome r = cp(kHost + "/a.txt", c.dest);
    EXPECT_TRUE(r.ok) << c.dest << ": " << r.out;
    EXPECT_EQ(r.out, "") << c.dest;
    EXPECT_EQ(read_file(c.landed), "host a\n") << c.dest;
  }
  fs::remove("/usr/y");

  // Out of an environment: always below its merge root, never the host's path.
  write_file(kMerge + "/home/user/a.txt", "env a\n");
  write_file("/home/user/a.txt", "host's own\n");
  EXPECT_TRUE(cp("e7u1:home/user/a.txt", kHost + "/out/deeper/a.txt").ok);
  EXPECT_EQ(read_file(kHost + "/out/deeper/a.txt"), "env a\n");
  for (const std::string src : {"e7u1:/etc/hosts", "e7u1://etc/hosts"}) {
    EXPECT_TRUE(cp(src, kHost + "/hosts").ok);
    EXPECT_EQ(read_file(kHost + "/hosts"), "e7u1 hosts\n");
  }
  // A destination without "/" lands in the working directory.
  fs::current_path(kHost);
  EXPECT_TRUE(cp("shadow:etc/hosts", "out.txt").ok);
  EXPECT_EQ(read_file(kHost + "/out.txt"), "shadow hosts\n");
}

TEST_F(Copy, EnvironmentsNotWhollyMountedAreRefused) {
  const std::string refused = "错误: 环境 'e7u1' 不存在或未正确安装\n";
  const auto both_refused = [&] {
    for (const auto& [src, dest] : std::vector<std::pair<std::string, std::string>>{
             {kHost + "/a.txt", "e7u1:usr/local/bin/tool"}, {"e7u1:etc/hosts", kHost + "/x"}}) {
      const Outcome r = cp(src, dest);
      EXPECT_FALSE(r.ok) << dest;
      EXPECT_EQ(r.out, refused) << dest;
    }
    EXPECT_FALSE(fs::exists(kHost + "/x"));
  };
  // One base directory without its overlay is enough: its writes would vanish under it later.
  {
    SCOPED_TRACE("etc unmounted");
    ASSERT_EQ(sh("umount " + kMerge + "/etc").first, 0);
    both_refused();
  }
  {
    SCOPED_TRACE("none mounted");
    ASSERT_EQ(sh("umount " + kMerge + "/usr " + kMerge + "/var " + kMerge + "/root").first, 0);
    both_refused();
    EXPECT_FALSE(fs::exists(kMerge + "/usr/local"));
  }
  // A host destination needs no environment.
  EXPECT_TRUE(cp(kHost + "/a.txt", "e7u1:home/user/a.txt").ok);
  {
    SCOPED_TRACE("mounted, not registered");
    Container job("e7u1", log);
    job.run_backend().create_container(kBases + std::string("/e7u1"), "velm-copy");
    ASSERT_TRUE(cp("e7u1:etc/hosts", kHost + "/y").ok);
    write_file(kReleaseJson, "{}");
    both_refused();
  }
  {
    SCOPED_TRACE("gone");
    for (const char* dir : {"/usr", "/var", "/etc", "/root"}) sh("umount " + kMerge + dir);
    fs::remove_all(kAppsRoot + "/e7u1");
    both_refused();
  }
}

// Until `file` holds something (a wait, not a measure): true when it does.
bool filled(const std::string& file) {
  return sh("for i in $(seq 1200); do [ -s " + file + " ] && exit 0; sleep 0.05; done; exit 1")
             .first == 0;
}

// A running container of the environment shares its overlays: what goes in, it sees; what it
// writes comes out.
TEST_F(Copy, BothWaysWhileAContainerOfTheEnvironmentRuns) {
  const std::string up = "/tmp/velm-copy-up", seen = "/tmp/velm-copy-seen";
  fs::remove(up);
  fs::remove(seen);
  std::string line;
  // The job holds the run's configuration, which crun reads through a descriptor of ours.
  Container job("e7u1", log);
  {
    const TerminalStdin from_null(false);
    line = job.run_backend().exec(
        kMerge,
        "echo inside >/etc/velm-from-container; echo up >" + up +
            "; for i in $(seq 1200); do [ -e /usr/local/bin/tool ] && break; sleep 0.05; done; "
            "cat /usr/local/bin/tool >" +
            seen + "; exec sleep 1000",
        {.white_container_name = "velm-copy"});
  }
  const std::string id = line.substr(line.rfind(' ') + 1);
  ASSERT_EQ(sh("(" + line + ") </dev/null >/dev/null 2>&1 &").first, 0);
  ASSERT_TRUE(filled(up));

  const Outcome in = cp(kHost + "/a.txt", "e7u1:usr/local/bin/tool");
  EXPECT_TRUE(in.ok) << in.out;
  EXPECT_TRUE(filled(seen));
  EXPECT_EQ(read_file(seen), "host a\n");
  const Outcome out = cp("e7u1:etc/velm-from-container", kHost + "/from");
  EXPECT_TRUE(out.ok) << out.out;
  EXPECT_EQ(read_file(kHost + "/from"), "inside\n");
  sh("crun delete -f " + id);
  fs::remove(up);
  fs::remove(seen);
}

TEST_F(Copy, AFileKeepsItsModeTimesAndAttributes) {
  const std::string src = kHost + "/tool";
  write_file(src, "#!/bin/sh\n");
  ::chmod(src.c_str(), 04751);
  ASSERT_EQ(::setxattr(src.c_str(), "user.velm", "kept", 4, 0), 0);
  ASSERT_EQ(sh("touch -a -d '2001-02-03 04:05:06.5' " + src +
               " && touch -m -d "
               "'2002-03-04 05:06:07.25' " +
               src)
                .first,
            0);
  ASSERT_TRUE(cp(src, "e7u1:usr/bin/tool").ok);
  const std::string got = kMerge + "/usr/bin/tool";
  // The times the source had before the copy read it.
  EXPECT_EQ(sh("stat -c '%a|%x|%y' " + got).second,
            "4751|2001-02-03 04:05:06.500000000 +0000|2002-03-04 05:06:07.250000000 +0000\n");
  EXPECT_EQ(sh("getfattr --absolute-names --only-values -n user.velm " + got).second, "kept");
  // Onto an existing file: overwritten in place, same attributes.
  write_file(kMerge + "/usr/bin/old", "old content that is longer\n");
  ASSERT_TRUE(cp(src, "e7u1:usr/bin/old").ok);
  EXPECT_EQ(read_file(kMerge + "/usr/bin/old"), "#!/bin/sh\n");

  // Out again, a directory's mode and times come after its content.
  fs::create_directories(kMerge + "/usr/share/t/sub");
  write_file(kMerge + "/usr/share/t/sub/f", "f\n");
  ::chmod((kMerge + "/usr/share/t/sub").c_str(), 0705);
  ASSERT_EQ(
      sh("touch -d '2003-01-01 00:00:00' " + kMerge + "/usr/share/t/sub " + kMerge + "/usr/share/t")
          .first,
      0);
  ASSERT_TRUE(cp("e7u1:usr/share/t", kHost + "/t").ok);
  for (const char* d : {"", "/sub"}) {
    EXPECT_EQ(sh("stat -c '%a %y' " + kHost + "/t" + d).second,
              sh("stat -c '%a %y' " + kMerge + "/usr/share/t" + d).second)
        << d;
  }
  EXPECT_EQ(read_file(kHost + "/t/sub/f"), "f\n");
}

TEST_F(Copy, ADirectoryReplacesTheTargetWholly) {
  fs::create_directories(kHost + "/tree/sub");
  write_file(kHost + "/tree/new", "new\n");
  write_file(kHost + "/tree/sub/deep", "deep\n");
  fs::create_symlink("sub/deep", kHost + "/tree/link");  // followed: copied as a file
  fs::create_directories(kMerge + "/opt/tools");
  write_file(kMerge + "/opt/tools/old-only", "old\n");
  ASSERT_TRUE(cp(kHost + "/tree", "e7u1:opt/tools/").ok);
  EXPECT_FALSE(fs::exists(kMerge + "/opt/tools/old-only"));
  EXPECT_EQ(read_file(kMerge + "/opt/tools/new"), "new\n");
  EXPECT_EQ(read_file(kMerge + "/opt/tools/sub/deep"), "deep\n");
  EXPECT_FALSE(fs::is_symlink(kMerge + "/opt/tools/link"));
  EXPECT_EQ(read_file(kMerge + "/opt/tools/link"), "deep\n");

  // A link to a directory counts as a directory.
  fs::create_directory_symlink(kHost + "/tree", kHost + "/tree-link");
  ASSERT_TRUE(cp(kHost + "/tree-link", "e7u1:opt/again").ok);
  EXPECT_EQ(read_file(kMerge + "/opt/again/new"), "new\n");

  // A plain file or a link in the way is not removed.
  write_file(kMerge + "/opt/file", "stays\n");
  Outcome r = cp(kHost + "/tree", "e7u1:opt/file");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "复制文件时出错: cannot replace " + kMerge + "/opt/file: Not a directory\n");
  EXPECT_EQ(read_file(kMerge + "/opt/file"), "stays\n");
  fs::create_symlink("tools", kMerge + "/opt/ln");
  r = cp(kHost + "/tree", "e7u1:opt/ln");
  EXPECT_EQ(r.out, "复制文件时出错: cannot replace " + kMerge + "/opt/ln: it is a symbolic link\n");

  // A missing source: the parents are made first.
  r = cp(kHost + "/missing", "e7u1:opt/made/here/x");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out,
            "复制文件时出错: cannot open " + kHost + "/missing: No such file or directory\n");
  EXPECT_TRUE(fs::is_directory(kMerge + "/opt/made/here"));
}

TEST_F(Copy, AParentThatCannotBeMadeEndsTheCallWithAnError) {
  write_file(kMerge + "/usr/file", "in the way\n");
  EXPECT_THROW(EnvCtl().copy_file_bidirectional(kHost + "/a.txt", "e7u1:usr/file/x"),
               std::system_error);
  write_file(kHost + "/plain", "in the way\n");
  EXPECT_THROW(EnvCtl().copy_file_bidirectional("e7u1:etc/hosts", kHost + "/plain/x"),
               std::exception);

  // The front end says it once on stderr and exits with its own code.
  OvconfFixture::install_library();
  const auto r = process::run_split({VELM_BIN, "cp", "e7u1:etc/hosts", kHost + "/plain/x"});
  EXPECT_EQ(r.status, VelmErrors::FILE_COPY_FAIL.code);
  EXPECT_EQ(r.output, "");
  EXPECT_NE(r.error.find("velm cp: "), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find('\n'), r.error.size() - 1) << r.error;
  EXPECT_EQ(process::run({VELM_BIN, "cp", "e7u1:etc/hosts", kHost + "/ok"}).status, 0);
  EXPECT_EQ(process::run({VELM_BIN, "cp", "e7u1:etc/none", kHost + "/ok"}).status,
            VelmErrors::FILE_COPY_FAIL.code);
}

TEST_F(Copy, NothingOutsideTheEnvironmentIsReachedThroughIt) {
  // Host files that a copy into the environment must never write.
  fs::create_directories("/srv/secret");
  write_file("/srv/secret/zone", "host zone\n");
  const std::string passwd = read_file("/etc/passwd");
  const std::string before = tree_of("/srv/secret");

  fs::create_directories(kMerge + "/srv/secret");
  fs::remove(kMerge + "/etc/localtime");                                   // the base's own
  fs::create_symlink("/srv/secret/zone", kMerge + "/etc/localtime");       // absolute
  fs::create_symlink("../../../../../../srv/secret", kMerge + "/usr/up");  // climbing
  EXPECT_TRUE(cp(kHost + "/a.txt", "e7u1:etc/localtime").ok);
  EXPECT_EQ(read_file(kMerge + "/srv/secret/zone"), "host a\n");
  EXPECT_TRUE(cp(kHost + "/a.txt", "e7u1:usr/../../../../etc/passwd").ok);
  EXPECT_EQ(read_file(kMerge + "/etc/passwd"), "host a\n");
  EXPECT_TRUE(cp(kHost + "/a.txt", "e7u1:usr/up/zone").ok);
  EXPECT_TRUE(cp(kHost + "/a.txt", "e7u1:usr/up/new").ok);
  EXPECT_EQ(read_file(kMerge + "/srv/secret/new"), "host a\n");
  EXPECT_EQ(read_file("/etc/passwd"), passwd);
  EXPECT_EQ(tree_of("/srv/secret"), before);

  // Out of the environment: links inside the tree are followed inside it.
  write_file(kMerge + "/srv/secret/zone", "env zone\n");
  fs::create_directories(kMerge + "/usr/share/t");
  fs::create_symlink("/srv/secret/zone", kMerge + "/usr/share/t/abs");
  fs::create_symlink("../../up/zone", kMerge + "/usr/share/t/rel");
  fs::create_symlink("/srv/secret", kMerge + "/usr/share/t/dir");
  ASSERT_TRUE(cp("e7u1:usr/share/t", kHost + "/t").ok);
  EXPECT_EQ(read_file(kHost + "/t/abs"), "env zone\n");
  EXPECT_EQ(read_file(kHost + "/t/rel"), "env zone\n");
  EXPECT_EQ(read_file(kHost + "/t/dir/zone"), "env zone\n");
  ASSERT_TRUE(cp("e7u1:etc/localtime", kHost + "/zone").ok);
  EXPECT_EQ(read_file(kHost + "/zone"), "env zone\n");

  // Loops: a link back to its own directory, two links to each other.
  fs::create_directories(kMerge + "/usr/share/loop/d");
  write_file(kMerge + "/usr/share/loop/d/f", "f\n");
  fs::create_symlink("..", kMerge + "/usr/share/loop/d/up");
  fs::create_symlink("b", kMerge + "/usr/share/loop/a");
  fs::create_symlink("a", kMerge + "/usr/share/loop/b");
  const Outcome r = cp("e7u1:usr/share/loop", kHost + "/loop");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.out.find(kMerge + "/usr/share/loop/d/up leads back to a directory above it"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("cannot follow the link " + kMerge + "/usr/share/loop/a"), std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(kHost + "/loop/d/f"), "f\n");  // the rest is copied
}

TEST_F(Copy, ReplacementsThatWouldTakeMoreAreRefused) {
  fs::create_directories(kHost + "/tree");
  write_file(kHost + "/tree/f", "f\n");
  fs::create_directories("/srv/precious");
  write_file("/srv/precious/keep", "keep\n");
  fs::create_directories(kHost + "/target/mnt");
  write_file(kHost + "/target/own", "own\n");
  ASSERT_EQ(sh("mount --bind /srv/precious " + kHost + "/target/mnt").first, 0);
  fs::create_directories(kMerge + "/usr/share/t");
  write_file(kMerge + "/usr/share/t/f", "f\n");
  fs::create_directories(kMerge + "/opt/own");  // the base has none: a plain directory of merge

  const std::string home = tree_of("/home"), precious = tree_of("/srv/precious"),
                    target = tree_of(kHost + "/target"), host = tree_of(kHost + "/tree"),
                    apps = uppers();
  struct Case {
    std::string src, dest, why;
  };
  const std::vector<Case> cases = {
      {kHost + "/tree", "e7u1:", "will not replace /: it is the root directory"},
      {"e7u1:usr/share/t", "/", "will not replace /: it is the root directory"},
      {kHost + "/tree", "e7u1:home", "will not replace /home: it is a top-level directory"},
      {kHost + "/tree", "e7u1:usr", "will not replace " + kMerge + "/usr: it is a mount point"},
      {kHost + "/tree", "e7u1:opt",
       "will not replace " + kMerge + "/opt: it is a top-level directory"},
      {kHost + "/tree", "e7u1:srv/copy-host",
       "will not replace /srv/copy-host: it holds the source"},
      {kHost + "/tree", "e7u1:srv/copy-host/tree",
       "will not replace /srv/copy-host/tree: it holds the source"},
      {"e7u1:usr/share/t", "/opt/velm-applications",
       "will not replace /opt/velm-applications: it is a mount point"},
      {"e7u1:usr/share/t", "/opt/velm-applications/e7u1",
       "will not replace /opt/velm-applications/e7u1: it holds the source"},
      {"e7u1:usr/share/t", kHost + "/target/mnt",
       "will not replace " + kHost + "/target/mnt: it is a mount point"},
      {"e7u1:usr/share/t", kHost + "/target",
       "will not replace " + kHost + "/target: the mount point " + kHost +
           "/target/mnt lies below it"},
  };
  for (const auto& c : cases) {
    const Outcome r = cp(c.src, c.dest);
    EXPECT_FALSE(r.ok) << c.dest;
    EXPECT_EQ(r.out, "复制文件时出错: " + c.why + "\n") << c.dest;
  }
  EXPECT_EQ(tree_of("/home"), home);
  EXPECT_EQ(tree_of("/srv/precious"), precious);
  EXPECT_EQ(tree_of(kHost + "/target"), target);
  EXPECT_EQ(tree_of(kHost + "/tree"), host);
  EXPECT_EQ(uppers(), apps);
  sh("umount " + kHost + "/target/mnt");
}

}  // namespace
}  // namespace velm::test
