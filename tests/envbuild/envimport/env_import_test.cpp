// velm import for real: archives packed from fixture roots, extracted with the real tar, in the
// sandbox; hostile archives crafted with python3's tarfile.
#include "envbuild/envimport/env_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include "common/process/shell_quote.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using process::shell_quote;
using test::read_file;
using test::sh;
using test::write_file;

const fs::path kRelease = PathManager::RELEASE_JSON;
const fs::path kIn = "/tmp/import-in";  // where the caller's archive lies

std::pair<int, std::string> velm(const std::string& args) {
  return sh(std::string(VELM_BIN) + " " + args + " 2>&1");
}

// Every entry below `dir` with its type, mode, owner and size, or "" when it is missing.
std::string tree(const fs::path& dir) {
  return sh("cd " + shell_quote(dir.string()) +
            " 2>/dev/null && find . -xdev -printf '%p %y %m %U:%G %s %l\\n' | sort")
      .second;
}

// The names in the save directory itself: the host's processes may write further down.
std::string save_dir_names() { return sh("ls -A /var").second; }

class Import : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test::in_sandbox()) test::OvconfFixture::install_library();
  }
  void SetUp() override {
    ASSERT_TRUE(test::in_sandbox());
    for (const char* p :
         {"/tmp/import-in", "/tmp/fixture", "/var/velm-e7u1", "/var/velm-e7u1.tar.gz",
          "/etc/velm/velm.json", "/etc/uid_list", "/tmp/zones", "/tmp/victim"}) {
      fs::remove_all(p);
    }
    fs::remove_all("/opt/velm-applications/config");
    fs::create_directories("/opt/velm-applications/config");
    fs::create_directories(kIn);
    write_file("/tmp/zones/Host", "TZif host zone");
    write_file("/tmp/zones/Fixture", "TZif zone named by the root");
    fs::remove("/etc/localtime");
    fs::create_symlink("/tmp/zones/Host", "/etc/localtime");
  }
  void TearDown() override {
    sh("umount /data 2>/dev/null");
    fs::remove_all("/data");
  }

  // A packed root: etc/localtime an absolute link, a file of uid 4242 (unknown to the host), a
  // setuid program; "name" is the archive's file name, its top directory "top".
  static fs::path pack_fixture(const std::string& name = "velm-e7u1.tar.gz",
                               const std::string& top = "velm-e7u1") {
    const fs::path root = fs::path("/tmp/fixture") / top;
    write_file(root / "etc/passwd", "root:x:0:0::/root:/bin/bash\n");
    write_file(root / "etc/debian_version", "11.11\n");
    write_file(root / "home/app/data", "owned by 4242");
    write_file(root / "usr/bin/helper", "#!/bin/sh\n");
    fs::create_symlink("/tmp/zones/Fixture", root / "etc/localtime");
    EXPECT_EQ(::chown((root / "home/app/data").c_str(), 4242, 4242), 0);
    EXPECT_EQ(::chmod((root / "usr/bin/helper").c_str(), 04755), 0);
    const fs::path archive = kIn / name;
    EXPECT_EQ(sh("tar -czf " + archive.string() + " --numeric-owner -C /tmp/fixture " + top).first,
              0);
    return archive;
  }
};

TEST_F(Import, APackedRootBecomesTheRegisteredEnvironment) {
  const fs::path archive = pack_fixture();
  auto [status, out] = velm("import e7u1 " + archive.string());
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("velm-e7u1/etc/passwd"), std::string::npos) << "tar lists the members";

  const fs::path root = "/var/velm-e7u1";
  EXPECT_TRUE(fs::is_regular_file("/var/velm-e7u1.tar.gz")) << "the archive stays, moved";
  EXPECT_FALSE(fs::exists(archive));
  struct stat st {};
  ASSERT_EQ(::stat((root / "home/app/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u) << "owners are the root's own numbers";
  EXPECT_EQ(st.st_gid, 4242u);
  ASSERT_EQ(::stat((root / "usr/bin/helper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);

  // The host's account and zone files, the root's link replaced and not followed.
  EXPECT_EQ(read_file(root / "etc/passwd"), read_file("/etc/passwd"));
  EXPECT_EQ(read_file(root / "etc/group"), read_file("/etc/group"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "etc/localtime")));
  EXPECT_EQ(read_file(root / "etc/localtime"), "TZif host zone");
  EXPECT_EQ(read_file("/tmp/zones/Fixture"), "TZif zone named by the root");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "etc/uid_list")));
  EXPECT_EQ(read_file(root / "etc/debian_version"), "11.11\n");

  test::TempDir dir("velm-import-py");
  EXPECT_EQ(read_file(kRelease),
            test::python(dir,
                         "import json, sys\n"
                         "json.dump({'e7u1': '/var/velm-e7u1'}, sys.stdout, indent=4)\n",
                         ""));
  EXPECT_EQ(sh("ls -a /var | grep -c '^.velm-import-'").second, "0\n") << "no staging left";
  EXPECT_NE(out.find("压缩包保留在: /var/velm-e7u1.tar.gz\n"), std::string::npos) << out;

  // The root is root's alone: a local user reaches none of its setuid programs.
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  auto [user_status, user_out] = sh("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                    (root / "usr/bin/helper").string() + " 2>&1");
  EXPECT_NE(user_status, 0);
  EXPECT_NE(user_out.find("Permission denied"), std::string::npos) << user_out;
}

// A fresh install has no registry directory: the package ships nothing under /opt.
TEST_F(Import, OnAFreshHostTheRegistryDirectoryIsMade) {
  fs::remove_all("/opt/velm-applications/config");
  const fs::path archive = pack_fixture();
  auto [status, out] = velm("import e7u1 " + archive.string());
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(nlohmann::json::parse(read_file(kRelease)),
            nlohmann::json({{"e7u1", "/var/velm-e7u1"}}));
}

TEST_F(Import, SaveDirectoriesOfTheSetting) {
  struct Case {
    const char* save_path;
    const char* root;
  };
  for (const Case& c :
       {Case{"/data/", "/data/velm-e7u1"}, Case{"/data/velm.d/", "/data/velm.d/velm-e7u1"},
        Case{"/data", "/datavelm-e7u1"}}) {
    sh("umount /data 2>/dev/null; rm -rf /data /datavelm-e7u1*; mkdir -p /data && "
       "mount -t tmpfs velm-data /data");
    fs::create_directories("/data/velm.d");
    fs::remove_all("/tmp/fixture");
    fs::remove(kRelease);
    write_file("/etc/velm/velm.json", std::string("{\"save-path\": \"") + c.save_path + "\"}");
    // Registered before: the import points the entry at its own root.
    write_file(kRelease, "{\n    \"shadow\": \"/var/velm-shadow\",\n    \"e7u1\": \"/old\"\n}");
    const fs::path archive = pack_fixture();
    auto [status, out] = velm("import e7u1 " + archive.string());
    ASSERT_EQ(status, 0) << c.save_path << ": " << out;
    EXPECT_TRUE(fs::is_regular_file(std::string(c.save_path) + "velm-e7u1.tar.gz")) << c.save_path;
    EXPECT_EQ(read_file(fs::path(c.root) / "etc/localtime"), "TZif host zone") << c.save_path;
    EXPECT_EQ(read_file(kRelease), std::string("{\n    \"shadow\": \"/var/velm-shadow\",\n    "
                                               "\"e7u1\": \"") +
                                       c.root + "\"\n}");
  }
  sh("rm -rf /datavelm-e7u1 /datavelm-e7u1.tar.gz");
}

TEST_F(Import, AnArchiveAlreadyInTheSaveDirectoryStaysThere) {
  ASSERT_EQ(sh("mv " + pack_fixture().string() + " /var/velm-e7u1.tar.gz").first, 0);
  auto [status, out] = velm("import e7u1 /var/velm-e7u1.tar.gz");
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(fs::is_regular_file("/var/velm-e7u1.tar.gz"));
  EXPECT_TRUE(fs::is_regular_file("/var/velm-e7u1/etc/passwd"));
}

TEST_F(Import, ArgumentsAreJudgedInOrderBeforeAnythingMoves) {
  const fs::path archive = pack_fixture();
  write_file(kIn / "root.tar.xz", "x");
  fs::create_directories(kIn / "dir.tar.gz");
  fs::create_symlink(kIn / "gone.tar.gz", kIn / "dangling.tar.gz");
  write_file(kIn / ".tar.gz", "x");
  struct Case {
    std::string args;
    int code;
  };
  const std::string a = archive.string();
  const std::vector<Case> cases = {
      {"", VelmErrors::ARGS_ERROR.code},
      {"e7u1", VelmErrors::ARGS_ERROR.code},
      {"e7u1 /tmp/import-in/x.zip", VelmErrors::TAR_NOT_FOUND_ERROR.code},
      {"e7u1 /tmp/import-in/dangling.tar.gz", VelmErrors::TAR_NOT_FOUND_ERROR.code},
      {"e7u1 /tmp/import-in/root.tar.xz", VelmErrors::ARGS_ERROR.code},
      {"e7 " + a, VelmErrors::UNSUPPORTED_RELEASE.code},
      {"E7U1 " + a, VelmErrors::UNSUPPORTED_RELEASE.code},
      {a + " e7u1", VelmErrors::TAR_NOT_FOUND_ERROR.code},  // archive first
      {"e7u1 /tmp/import-in/dir.tar.gz", VelmErrors::ARGS_ERROR.code},
      {"e7u1 /tmp/import-in/.tar.gz", VelmErrors::ARGS_ERROR.code},  // no root name
  };
  const std::string before = tree(kIn);
  for (const auto& c : cases) {
    auto [status, out] = velm("import " + c.args);
    EXPECT_EQ(status, c.code) << c.args << ": " << out;
    EXPECT_EQ(tree(kIn), before) << c.args;
    EXPECT_FALSE(fs::exists("/var/velm-e7u1.tar.gz")) << c.args;
    EXPECT_FALSE(fs::exists(kRelease)) << c.args;
  }
  // Archive first while an entry named e7u1 stands in the working directory: not a .tar.gz.
  write_file(kIn / "e7u1", "");
  auto [status, out] =
      sh("cd /tmp/import-in && " + std::string(VELM_BIN) + " import " + a + " e7u1");
  EXPECT_EQ(status, VelmErrors::ARGS_ERROR.code) << out;
}

TEST_F(Import, ANonRootCallerIsRefused) {
  const fs::path archive = pack_fixture();
  ASSERT_EQ(::chmod(kIn.c_str(), 0755), 0);
  auto [status, out] = sh("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                          std::string(VELM_BIN) + " import e7u1 " + archive.string());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "错误：需要 root 权限\n");
  EXPECT_TRUE(fs::exists(archive));
}

// One hostile archive: how to make it, and what the import must answer.
struct Hostile {
  const char* name;
  std::string archive_name;
  std::function<void(const fs::path& archive)> make;
  int code;
};

// Packs members described by python3 code that adds to the open TarFile `t` ("add(name, ...)").
void craft(const fs::path& archive, const std::string& members) {
  test::TempDir dir("velm-craft");
  test::python(dir,
               "import io, sys, tarfile\n"
               "t = tarfile.open(sys.argv[1], 'w:gz')\n"
               "def add(name, kind=tarfile.REGTYPE, data=b'evil', link=''):\n"
               "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
               "    i.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644\n"
               "    i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
               "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
               "add('velm-e7u1', tarfile.DIRTYPE)\n"
               "add('velm-e7u1/etc', tarfile.DIRTYPE)\n" +
                   members + "t.close()\n",
               archive.string());
}

TEST_F(Import, HostileArchivesChangeNothingOutsideTheNewRoot) {
  const std::string sym = "kind=tarfile.SYMTYPE";
  const std::vector<Hostile> cases = {
      {"absolute member", "velm-e7u1.tar.gz",
       [](const fs::path& a) { craft(a, "add('/tmp/victim/abs')\n"); },
       VelmErrors::IMPORT_UNPACK_ERROR.code},
      {"dot-dot member", "velm-e7u1.tar.gz",
       [](const fs::path& a) { craft(a, "add('velm-e7u1/../../../tmp/victim/up')\n"); },
       VelmErrors::IMPORT_UNPACK_ERROR.code},
      {"outside the top directory", "velm-e7u1.tar.gz",
       [](const fs::path& a) { craft(a, "add('spool/cron/crontabs/root')\n"); },
       VelmErrors::IMPORT_UNPACK_ERROR.code},
      {"below an absolute link", "velm-e7u1.tar.gz",
       [sym](const fs::path& a) {
         craft(a, "add('velm-e7u1/lnk', " + sym + ", link='/tmp/victim')\n" +
                      "add('velm-e7u1/lnk/planted')\n");
       },
       VelmErrors::IMPORT_UNPACK_ERROR.code},
      {"below a dot-dot link", "velm-e7u1.tar.gz",
       [sym](const fs::path& a) {
         craft(a, "add('velm-e7u1/up', " + sym + ", link='../../../../tmp/victim')\n" +
                      "add('velm-e7u1/up/planted')\n");
       },
       VelmErrors::IMPORT_UNPACK_ERROR.code},
      {"hard link out", "velm-e7u1.tar.gz",
       [](const fs::path& a) {
         craft(a, "add('velm-e7u1/hl', kind=tarfile.LNKTYPE, link='../x')\n");
       },
       VelmErrors::IMPORT_UNPACK_ERROR.code},
      {"truncated", "velm-e7u1.tar.gz",
       [](const fs::path& a) {
         craft(a, "add('velm-e7u1/big', data=bytes(range(256)) * 4096)\n");
         fs::resize_file(a, fs::file_size(a) / 2);
       },
       VelmErrors::IMPORT_UNPACK_ERROR.code},
      {"lib.tar.gz", "lib.tar.gz", [](const fs::path& a) { write_file(a, "not even looked at"); },
       VelmErrors::ALREADY_EXISTS.code},
      {"existing root", "velm-e7u1.tar.gz",
       [](const fs::path& a) {
         craft(a, "");
         fs::create_directories("/var/velm-e7u1/kept");
       },
       VelmErrors::ALREADY_EXISTS.code},
      {"a directory named x.tar.gz", "x.tar.gz",
       [](const fs::path& a) { fs::create_directories(a / "inside"); },
       VelmErrors::ARGS_ERROR.code},
  };
  for (const auto& c : cases) {
    SetUp();
    fs::create_directories("/tmp/victim");
    fs::create_directories("/var/velm-e7u1-probe");
    const fs::path archive = kIn / c.archive_name;
    c.make(archive);
    const bool refused_early = c.code != VelmErrors::IMPORT_UNPACK_ERROR.code;
    const std::string var_before = save_dir_names();
    const std::string victim_before = tree("/tmp/victim");

    auto [status, out] = velm("import e7u1 " + archive.string());
    EXPECT_EQ(status, c.code) << c.name << ": " << out;
    EXPECT_FALSE(fs::exists(kRelease)) << c.name << ": nothing refused is registered";
    EXPECT_EQ(tree("/tmp/victim"), victim_before) << c.name;
    EXPECT_FALSE(fs::exists("/var/spool/cron/crontabs/root")) << c.name;
    EXPECT_EQ(sh("ls -a /var | grep -c '^.velm-import-'").second, "0\n") << c.name;
    if (refused_early) {
      EXPECT_EQ(save_dir_names(), var_before) << c.name;
      EXPECT_TRUE(fs::exists(archive)) << c.name << ": refused before the move";
    } else {
      // Only the moved archive is new in the save directory, and the output says where it is.
      EXPECT_FALSE(fs::exists("/var/velm-e7u1")) << c.name;
      EXPECT_TRUE(fs::is_regular_file("/var/" + c.archive_name)) << c.name;
      EXPECT_NE(out.find("压缩包保留在: /var/" + c.archive_name), std::string::npos)
          << c.name << ": " << out;
      fs::remove("/var/" + c.archive_name);
      EXPECT_EQ(save_dir_names(), var_before) << c.name;
    }
    fs::remove_all("/var/velm-e7u1");
    fs::remove_all("/var/velm-e7u1-probe");
    fs::remove_all(archive);
  }
}

// A container of the environment links bin, sbin and lib into usr and mounts only usr, var,
// etc, opt and root: a root with a real /bin would run nothing from it, so it is refused, with
// how to convert it; merged-usr links in either spelling are taken.
TEST_F(Import, ARootMustBeMergedUsr) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> lay_out;
    std::optional<std::string> refused;  // the entry named
  };
  const auto link = [](const std::string& target, const fs::path& at) {
    fs::create_symlink(target, at);
  };
  const std::vector<Case> cases = {
      {"merged, relative links",
       [&](const fs::path& r) {
         link("usr/bin", r / "bin");
         link("usr/sbin", r / "sbin");
         link("usr/lib", r / "lib");
         link("usr/lib64", r / "lib64");
       },
       std::nullopt},
      {"merged, absolute links", [&](const fs::path& r) { link("/usr/bin/", r / "bin"); },
       std::nullopt},
      {"a real bin", [](const fs::path& r) { write_file(r / "bin/only-in-bin", "#!/bin/sh\n"); },
       "bin"},
      {"a real lib beside merged bin",
       [&](const fs::path& r) {
         link("usr/bin", r / "bin");
         write_file(r / "lib/libonly.so", "");
       },
       "lib"},
      {"sbin linked elsewhere", [&](const fs::path& r) { link("opt/sbin", r / "sbin"); }, "sbin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::remove_all("/tmp/fixture");
    fs::create_directories("/tmp/fixture/velm-e7u1");
    c.lay_out("/tmp/fixture/velm-e7u1");
    const fs::path archive = pack_fixture();
    auto [status, out] = velm("import e7u1 " + archive.string());
    if (!c.refused) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_TRUE(fs::exists(kRelease));
    } else {
      EXPECT_EQ(status, VelmErrors::IMPORT_UNPACK_ERROR.code) << out;
      EXPECT_NE(out.find("根目录不是 merged-usr 布局: velm-e7u1/" + *c.refused + " 不是指向 usr/" +
                         *c.refused + " 的链接"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("apt-get install usrmerge"), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(kRelease));
      EXPECT_FALSE(fs::exists("/var/velm-e7u1"));
      EXPECT_TRUE(fs::is_regular_file("/var/velm-e7u1.tar.gz"));
    }
    fs::remove_all("/var/velm-e7u1");
    fs::remove("/var/velm-e7u1.tar.gz");
  }
}

// A container gets the host's /dev: device nodes of the archive (raw disks, memory, open to all)
// are left out, hard links to them too, and the output says which.
TEST_F(Import, DeviceNodesAreNotExtracted) {
  const fs::path archive = kIn / "velm-e7u1.tar.gz";
  craft(archive,
        "add('velm-e7u1/usr', tarfile.DIRTYPE)\n"
        "add('velm-e7u1/bin', tarfile.SYMTYPE, link='usr/bin')\n"
        "add('velm-e7u1/dev', tarfile.DIRTYPE)\n"
        "def dev(name, kind, major, minor):\n"
        "    i = tarfile.TarInfo(name); i.type = kind; i.mode = 0o666\n"
        "    i.devmajor = major; i.devminor = minor; t.addfile(i)\n"
        "dev('velm-e7u1/dev/sda', tarfile.CHRTYPE, 8, 0)\n"
        "dev('./velm-e7u1/dev/mem', tarfile.CHRTYPE, 1, 1)\n"
        "dev('velm-e7u1/dev/loop0', tarfile.BLKTYPE, 7, 0)\n"
        "add('velm-e7u1/etc/disk', tarfile.LNKTYPE, link='velm-e7u1/dev/sda')\n"
        "add('velm-e7u1/dev/fifo', tarfile.FIFOTYPE)\n"
        "add('velm-e7u1/etc/kept', data=b'kept')\n");
  auto [status, out] = velm("import e7u1 " + archive.string());
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("未解包 4 个设备文件 (容器使用主机的 /dev): velm-e7u1/dev/sda, "
                     "velm-e7u1/dev/mem, velm-e7u1/dev/loop0, velm-e7u1/etc/disk\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(sh("find /var/velm-e7u1 -type b -o -type c").second, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status("/var/velm-e7u1/etc/disk")));
  EXPECT_TRUE(fs::is_fifo("/var/velm-e7u1/dev/fifo"));
  EXPECT_EQ(read_file("/var/velm-e7u1/etc/kept"), "kept");
}

// The room is judged from the archive's content before anything is extracted: 5.6 MB of zeros
// can hold gigabytes. The refusal says how much is needed where, and where the archive is.
TEST_F(Import, AnArchiveLargerUnpackedThanTheSaveDirectoryIsRefusedFirst) {
  sh("umount /data 2>/dev/null; rm -rf /data; mkdir -p /data && "
     "mount -t tmpfs -o size=64m velm-data /data");
  write_file("/etc/velm/velm.json", R"({"save-path": "/data/"})");
  const fs::path archive = kIn / "velm-e7u1.tar.gz";
  craft(archive,
        "i = tarfile.TarInfo('velm-e7u1/zeros'); i.size = 100 << 20\n"
        "class Zeros(io.RawIOBase):\n"
        "    def readinto(self, b):\n"
        "        b[:] = bytes(len(b)); return len(b)\n"
        "t.addfile(i, Zeros())\n");
  ASSERT_LT(fs::file_size(archive), 1u << 20);
  auto [status, out] = velm("import e7u1 " + archive.string());
  EXPECT_EQ(status, VelmErrors::INSUFFICIENT_SPACE.code) << out;
  EXPECT_NE(out.find("存储空间不足: 解包需要 100.0 MiB (3 个文件), /data/ 只有 "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("压缩包保留在: /data/velm-e7u1.tar.gz\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("velm-e7u1/zeros"), std::string::npos) << "tar never ran: " << out;
  EXPECT_EQ(sh("ls -A /data").second, "velm-e7u1.tar.gz\n");
  EXPECT_FALSE(fs::exists(kRelease));

  // With the room, the same archive goes in.
  sh("mount -o remount,size=200m /data");
  auto [again, again_out] = velm("import e7u1 /data/velm-e7u1.tar.gz");
  EXPECT_EQ(again, 0) << again_out;
  EXPECT_EQ(fs::file_size("/data/velm-e7u1/zeros"), 100u << 20);
}

// The room runs out while tar extracts (here: the directories that tar makes for members
// whose archive lists no directory of their own, which the first read does not count): the
// extraction is stopped, what it wrote is removed, and the output says so.
TEST_F(Import, RoomThatRunsOutWhileExtractingLeavesNothing) {
  sh("umount /data 2>/dev/null; rm -rf /data; mkdir -p /data && "
     "mount -t tmpfs -o size=64m,nr_inodes=40 velm-data /data");
  write_file("/etc/velm/velm.json", R"({"save-path": "/data/"})");
  const fs::path archive = kIn / "velm-e7u1.tar.gz";
  craft(archive, "for n in range(20): add('velm-e7u1/d%d/file' % n)\n");
  auto [status, out] = velm("import e7u1 " + archive.string());
  EXPECT_EQ(status, VelmErrors::INSUFFICIENT_SPACE.code) << out;
  EXPECT_NE(out.find("存储空间不足: 解包时 /data/ 的可用空间用完 (解包需要 "), std::string::npos)
      << out;
  EXPECT_NE(out.find("已删除解包的内容\n压缩包保留在: /data/velm-e7u1.tar.gz\n"), std::string::npos)
      << out;
  EXPECT_EQ(sh("ls -A /data").second, "velm-e7u1.tar.gz\n");
  EXPECT_FALSE(fs::exists(kRelease));
}

TEST(ArchiveSummary, OneReadGivesTheRoomTheDevicesAndTheStray) {
  test::TempDir dir("velm-summary");
  struct Row {
    const char* name;
    std::string members;
    std::uint64_t bytes;
    std::uint64_t entries;
    std::vector<std::string> devices;
    std::optional<std::string> stray;
  };
  const std::vector<Row> rows = {
      // Top and etc: a block each; 4 bytes of data take a block.
      {"a file", "add('velm-e7u1/etc/a')\n", 3 * 4096, 3, {}, std::nullopt},
      {"whole blocks",
       "add('velm-e7u1/etc/b', data=bytes(4096))\nadd('velm-e7u1/etc/c', data=bytes(4097))\n",
       5 * 4096,
       4,
       {},
       std::nullopt},
      {"links take no data",
       "add('velm-e7u1/etc/l', tarfile.SYMTYPE, link='a')\n"
       "add('velm-e7u1/etc/a')\nadd('velm-e7u1/etc/h', tarfile.LNKTYPE, link='velm-e7u1/etc/a')\n",
       3 * 4096,
       4,
       {},
       std::nullopt},
      {"a device and its link",
       "i = tarfile.TarInfo('./velm-e7u1/etc/d'); i.type = tarfile.BLKTYPE; t.addfile(i)\n"
       "add('velm-e7u1/etc/h', tarfile.LNKTYPE, link='./velm-e7u1/etc/d')\n",
       2 * 4096,
       2,
       {"velm-e7u1/etc/d", "velm-e7u1/etc/h"},
       std::nullopt},
      {"outside",
       "add('velm-e7u1x/a')\nadd('/etc/b')\n",
       4 * 4096,
       4,
       {},
       std::string("velm-e7u1x/a")},
      {"absolute", "add('/etc/b')\n", 3 * 4096, 3, {}, std::string("etc/b")},
      {"climbing", "add('velm-e7u1/../x')\n", 3 * 4096, 3, {}, std::string("velm-e7u1/../x")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path archive = dir / "velm-e7u1.tar.gz";
    craft(archive, row.members);
    const ArchiveSummary s = summarize_archive(archive.string(), "velm-e7u1", 4096);
    EXPECT_EQ(s.bytes, row.bytes);
    EXPECT_EQ(s.entries, row.entries);
    EXPECT_EQ(s.devices, row.devices);
    EXPECT_EQ(s.stray, row.stray);
  }
  // Cut short, or no archive at all: the reason, never a partial sum.
  const fs::path archive = dir / "cut.tar.gz";
  craft(archive, "add('velm-e7u1/big', data=bytes(range(256)) * 4096)\n");
  fs::resize_file(archive, fs::file_size(archive) / 2);
  EXPECT_THROW(summarize_archive(archive.string(), "velm-e7u1", 4096), std::runtime_error);
  write_file(dir / "text.tar.gz", "not an archive\n");
  EXPECT_THROW(summarize_archive((dir / "text.tar.gz").string(), "velm-e7u1", 4096),
               std::runtime_error);

  EXPECT_EQ(human_size(0), "0 B");
  EXPECT_EQ(human_size(1023), "1023 B");
  EXPECT_EQ(human_size(1536), "1.5 KiB");
  EXPECT_EQ(human_size(std::uint64_t{5905580032}), "5.5 GiB");
}

TEST_F(Import, AFailedMoveRegistersNothing) {
  const fs::path archive = pack_fixture();
  write_file("/etc/velm/velm.json", R"({"save-path": "/no-such-dir/"})");
  auto [status, out] = velm("import e7u1 " + archive.string());
  EXPECT_EQ(status, VelmErrors::IMPORT_UNPACK_ERROR.code) << out;
  EXPECT_NE(out.find("压缩包移动失败: " + archive.string()), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(kRelease));
}

}  // namespace
}  // namespace velm
