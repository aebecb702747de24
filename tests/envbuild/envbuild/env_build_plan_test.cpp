// The build's plan as data, without root: debootstrap's argument vector and the configuration
// steps from (machine name, environment, release parameters).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "envbuild/envbuild/env_build.h"
#include "envbuild/release/ubuntu.h"
#include "support/memory_log.h"
#include "support/support.h"

namespace velm {
namespace {

using Strings = std::vector<std::string>;
using Kind = EnvBuild::Step::Kind;

// Release parameters from a document in memory, as a parameter file would give them.
class Params : public BaseRelease {
 public:
  explicit Params(Json doc) : doc_(std::move(doc)) { config_file_path = "/etc/velm/base/test"; }

 protected:
  // A missing key reads as null, so a release without KEYRING and one with KEYRING set to null
  // look alike to the planner.
  Json parameter(const std::string& key) const override {
    return doc_.contains(key) ? doc_[key] : Json();
  }

 private:
  Json doc_;
};

// Each key in changes replaces the whole value of the base document; lists are not merged. Passing
// {"INCLUDES": ["libc6:amd64"]} leaves that one package, and a null value stays in the document as
// null.
Json bullseye(Json changes = Json::object()) {
  Json doc = json_loads(R"({"BUILD_SUITE": "bullseye", "MIRRORS": "http://deb.example/debian",
      "COMPONENTS": ["main", "contrib"], "INCLUDES": ["python3", "locales"],
      "EXTRA_MIRRORS": ["deb http://deb.example/debian bullseye-updates main"],
      "EXTRA_INCLUDES": ["apt-file", "dconf-gsettings-backend"]})");
  for (const auto& [key, value] : changes.items()) doc[key] = value;
  return doc;
}

// Builds the complete expected vector, not just its end. The five fixed options come first, then
// the keyring option if there is one, then six entries from --arch to the mirror. That makes 11
// entries without a keyring and 12 with one.
Strings argv_tail(const std::string& includes, const std::string& arch = "amd64",
                  const Strings& keyring = {}) {
  Strings argv{"/usr/sbin/debootstrap", "--verbose", "--merged-usr", "--variant=minbase",
               "--force-check-gpg"};
  argv.insert(argv.end(), keyring.begin(), keyring.end());
  argv.insert(argv.end(), {"--arch=" + arch, "--include=" + includes, "--components=main,contrib",
                           "bullseye", "/var/velm-e7u1", "http://deb.example/debian"});
  return argv;
}

TEST(BuildPlan, DebootstrapArguments) {
  // These packages are expected after the release's own includes, and only for loongarch64
  // together with e7u1.
  const std::string loong =
      "libsodium23,libcurl4,libaudio2,libminizip1,libxslt1.1,libwebpdemux2,libglu1-mesa,"
      "libqt5opengl5,libxcb-damage0,libxcb-composite0,libxklavier16";
  struct Case {
    const char* name;
    std::string machine, env;
    Json changes;
    Strings argv;
  };
  // In the loongarch64 e7u1 rows, one occurrence each of gcc-10-base, gcc-9-base and libgcc-s1 is
  // dropped. From gcc-10-base, python3, gcc-9-base, libgcc-s1, gcc-9-base there remain python3 and
  // the second gcc-9-base. A name that is absent is no error. An empty INCLUDES list still yields
  // the option, as a bare "--include=".
  const std::vector<Case> cases = {
      {"x86_64 e7u1", "x86_64", "e7u1", Json::object(), argv_tail("python3,locales")},
      {"aarch64", "aarch64", "e7u1", Json::object(), argv_tail("python3,locales", "arm64")},
      {"loongarch64 e7u1, the three present",
       "loongarch64",
       "e7u1",
       {{"INCLUDES", {"gcc-10-base", "python3", "gcc-9-base", "libgcc-s1", "gcc-9-base"}}},
       argv_tail("python3,gcc-9-base," + loong, "loongarch64")},
      {"loongarch64 e7u1, one absent",
       "loongarch64",
       "e7u1",
       {{"INCLUDES", {"gcc-10-base", "python3", "libgcc-s1"}}},
       argv_tail("python3," + loong, "loongarch64")},
      {"loongarch64 e7 unchanged",
       "loongarch64",
       "e7",
       {{"INCLUDES", {"gcc-10-base", "python3"}}},
       argv_tail("gcc-10-base,python3", "loongarch64")},
      {"a keyring",
       "x86_64",
       "e7u1",
       {{"KEYRING", "/usr/share/keyrings/k.gpg"}},
       argv_tail("python3,locales", "amd64", {"--keyring=/usr/share/keyrings/k.gpg"})},
      {"an architecture-qualified name",
       "x86_64",
       "e7u1",
       {{"INCLUDES", {"libc6:amd64"}}},
       argv_tail("libc6:amd64")},
      {"no includes", "x86_64", "e7u1", {{"INCLUDES", Json::array()}}, argv_tail("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryLog log;
    EXPECT_EQ(EnvBuild::debootstrap_argv(c.machine, c.env, Params(bullseye(c.changes)),
                                         "/var/velm-e7u1", log),
              c.argv);
    EXPECT_TRUE(log.records().empty());
  }
}

TEST(BuildPlan, UbuntuTakesTheDebianArchitectureIntoItsGrubPackage) {
  test::MemoryLog log;
  const auto argv = EnvBuild::debootstrap_argv("x86_64", "u20", U20(), "/var/velm-u20", log);
  // The size must hold before the fixed positions are read. With a keyring at index 5, --arch is
  // at 6, --include at 7 and --components at 8.
  ASSERT_EQ(argv.size(), 12u);
  EXPECT_EQ(argv[5], "--keyring=/usr/share/keyrings/ubuntu-archive-keyring.gpg");
  // The commas on both sides make this match a whole package name in the middle of the list.
  EXPECT_THAT(argv[7], ::testing::HasSubstr(",grub-efi-amd64,"));
  // No dollar sign may be left, since debootstrap gets its arguments without a shell that could
  // expand one.
  EXPECT_THAT(argv[7], ::testing::Not(::testing::HasSubstr("$")));
  EXPECT_EQ(argv[8], "--components=main,universe,multiverse,restricted");
  EXPECT_EQ(Strings(argv.end() - 3, argv.end()),
            (Strings{"focal", "/var/velm-u20", "http://archive.ubuntu.com/ubuntu/"}));
}

TEST(BuildPlan, RefusalsBeforeDebootstrap) {
  struct Case {
    const char* name;
    std::string machine;
    Json changes;
    int code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a machine without a Debian architecture", "riscv64", Json::object(),
       VelmErrors::UNSUPPORTED_ARCH.code, "不支持的架构"},
      {"an include with a blank",
       "x86_64",
       {{"INCLUDES", {"python3", "a b"}}},
       VelmErrors::BUILD_INSTALL_ERROR.code,
       "软件包名无效: a b"},
      {"an include that is an option",
       "x86_64",
       {{"INCLUDES", {"--foreign"}}},
       VelmErrors::BUILD_INSTALL_ERROR.code,
       "软件包名无效: --foreign"},
      {"an extra package with a shell word",
       "x86_64",
       {{"EXTRA_INCLUDES", {"vim;reboot"}}},
       VelmErrors::BUILD_INSTALL_ERROR.code,
       "软件包名无效: vim;reboot"},
      {"a source line with a line break",
       "x86_64",
       {{"EXTRA_MIRRORS", {"deb http://a b main\ndeb http://evil x main"}}},
       VelmErrors::BUILD_INSTALL_ERROR.code,
       "软件源行中有换行: deb http://a b main\ndeb http://evil x main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MemoryLog log;
    const Params release(bullseye(c.changes));
    try {
      // Either call may refuse a row; the second is reached only if the first accepts the
      // parameters. Both belong to planning, so nothing is run or fetched here.
      EnvBuild::debootstrap_argv(c.machine, "e7u1", release, "/var/velm-e7u1", log);
      EnvBuild::config_steps(c.machine, "e7u1", release, log);
      ADD_FAILURE() << "not refused";
    } catch (const VelmError& e) {
      EXPECT_EQ(e.code(), c.code);
      // The error has been logged already when the exception arrives. Together with the single
      // expected entry below, this fixes that the message is written once.
      EXPECT_TRUE(e.reported());
    }
    // The offending text is quoted unchanged, including the line break in the last row.
    EXPECT_EQ(log.errors(), Strings{c.error});
  }
  // Null where a list must be: a type error, nothing planned.
  test::MemoryLog log;
  // An empty list is accepted, as ConfigurationSteps shows, but null is not. The exception is the
  // JSON type error itself and not a VelmError.
  EXPECT_THROW(
      EnvBuild::config_steps("x86_64", "e7u1", Params(bullseye({{"EXTRA_MIRRORS", nullptr}})), log),
      JsonTypeError);
  EXPECT_THROW(EnvBuild::config_steps("x86_64", "e7u1",
                                      Params(bullseye({{"EXTRA_INCLUDES", nullptr}})), log),
               JsonTypeError);
}

// A host without the keyring that a release names (ubuntu-keyring is no part of a plain Debian
// host) hears which package to install before anything is fetched.
TEST(BuildPlan, AMissingKeyringNamesThePackageToInstall) {
  test::TempDir dir;
  const std::string present = (dir / "present.gpg").string();
  // An empty file is enough: the check accepts a keyring that exists without looking at its
  // content.
  test::write_file(present, "");
  struct Case {
    const char* name;
    Json keyring;
    // No value means that the check must pass without a record.
    std::optional<std::string> error;
  };
  // The message names ubuntu-keyring only for Ubuntu's own keyring path. For another path it can
  // only ask for whichever package provides the file.
  const std::vector<Case> cases = {
      {"none named", nullptr, std::nullopt},
      {"present", present, std::nullopt},
      {"Ubuntu's, missing", "/usr/share/keyrings/ubuntu-archive-keyring.gpg",
       "校验软件包签名的密钥环 /usr/share/keyrings/ubuntu-archive-keyring.gpg 不存在, 请先安装 "
       "ubuntu-keyring (apt-get install ubuntu-keyring)"},
      {"another, missing", (dir / "absent.gpg").string(),
       "校验软件包签名的密钥环 " + (dir / "absent.gpg").string() +
           " 不存在, 请先安装 提供它的软件包"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison comes first because get<std::string>() would throw on the null keyring of the
    // first row.
    if (c.keyring == "/usr/share/keyrings/ubuntu-archive-keyring.gpg" &&
        std::filesystem::exists(c.keyring.get<std::string>())) {
      continue;  // this host has it
    }
    test::MemoryLog log;
    // For the first row this stores KEYRING as an explicit null, which must count as no keyring
    // named.
    const Params release(bullseye({{"KEYRING", c.keyring}}));
    if (!c.error) {
      EXPECT_NO_THROW(EnvBuild::check_keyring(release, log));
      EXPECT_TRUE(log.records().empty());
      continue;
    }
    try {
      EnvBuild::check_keyring(release, log);
      ADD_FAILURE() << "not refused";
    } catch (const VelmError& e) {
      EXPECT_EQ(e.code(), VelmErrors::BUILD_INSTALL_ERROR.code);
      EXPECT_TRUE(e.reported());
    }
    EXPECT_EQ(log.errors(), Strings{*c.error});
  }
}

// Each step in short: its kind and its first argument.
Strings outline(const std::vector<EnvBuild::Step>& steps) {
  Strings out;
  for (const auto& s : steps) {
    // The kind appears as its number in the enum, so inserting or reordering enumerators changes
    // the expected strings below.
    std::string line = std::to_string(static_cast<int>(s.kind));
    // All arguments are joined, not just the first. A non-fatal in-root step with the argument
    // "apt-file update" reads "5 apt-file update (non-fatal)".
    for (const auto& a : s.args) line += " " + a;
    if (!s.fatal) line += " (non-fatal)";
    if (s.log_output) line += " (logged)";
    out.push_back(line);
  }
  return out;
}

TEST(BuildPlan, ConfigurationSteps) {
  // The command text ends in a blank and outline puts another before each argument, hence the two
  // blanks before apt-file in the expected line. The package names are separate arguments that the
  // shell inserts at "$@"; they are not part of the command text.
  const std::string shell_start =
      "mount -t proc proc /proc;DEBIAN_FRONTEND=noninteractive apt install \"$@\" -y ";
  // The order matters. The scripts are copied into usr/bin before the wrapper steps that use them,
  // and the extra source lines are in place before apt update reads them. The extra packages come
  // after the update and the repair of dependencies.
  const Strings common_head = {
      "0 etc/shells /bin/bash",
      "1",
      "2 /usr/share/velm/container-scripts/agent.py usr/bin",
      "2 /usr/share/velm/container-scripts/fix_depends.py usr/bin",
      "2 /usr/share/velm/container-scripts/dpkg-wrapper.sh usr/bin",
      "2 /usr/share/velm/container-scripts/velm-systemctl.py usr/bin",
      "2 /usr/share/velm/plugins/host-agent/host-spawn usr/bin",
      "2 /usr/share/velm/plugins/host-agent/hostAgent usr/bin",
      "2 /usr/share/velm/plugins/tini/tini usr/bin",
      "3 usr/bin/dpkg usr/bin/dpkg-wrapper.sh required",
      "3 usr/bin/systemctl usr/bin/velm-systemctl.py optional",
      "0 etc/apt/sources.list deb http://deb.example/debian bullseye-updates main",
      "4",
      "5 apt update --error-on=any",
      "5 apt install -f -y",
      "5 " + shell_start + " apt-file dconf-gsettings-backend (logged)",
      "5 apt-file update (non-fatal)",
      "5 umount /proc;locale-gen (non-fatal)",
  };
  // Each group of packages is first copied into the root's tmp, because dpkg runs inside the root
  // and can't see the host's plug-in directory.
  const Strings e7u1_x86 = {
      "6 /usr/share/velm/plugins/libgtk-3-0 *.so* usr/lib/x86_64-linux-gnu",
      "6 /usr/share/velm/plugins/vodo *.deb tmp/vodo",
      "5 DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/vodo/*.deb",
      "6 /usr/share/velm/plugins/dova-theme *.deb tmp/dova-theme",
      "5 DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/dova-theme/*.deb",
  };
  // The two closing steps follow any plug-in steps, so a fatal failure earlier in the plan keeps
  // them from being reached.
  const Strings tail = {"7", "8"};
  const auto joined = [](std::initializer_list<Strings> parts) {
    Strings out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  test::MemoryLog log;
  // e7 has no plug-in steps; the closing ones follow the common part directly.
  EXPECT_EQ(outline(EnvBuild::config_steps("x86_64", "e7", Params(bullseye()), log)),
            joined({common_head, tail}));
  EXPECT_EQ(outline(EnvBuild::config_steps("x86_64", "e7u1", Params(bullseye()), log)),
            joined({common_head, e7u1_x86, tail}));
  Strings loong = e7u1_x86;
  // Only the library directory depends on the machine; the other plug-in steps are the same for
  // both architectures.
  loong[0] = "6 /usr/share/velm/plugins/libgtk-3-0 *.so* usr/lib/loongarch64-linux-gnu";
  loong.push_back("2 /usr/share/velm/plugins/biometric-proxy/biometric-proxy-server usr/bin");
  EXPECT_EQ(outline(EnvBuild::config_steps("loongarch64", "e7u1", Params(bullseye()), log)),
            joined({common_head, loong, tail}));

  // No extra packages: no install step; no extra sources: the list is left alone.
  Strings bare = common_head;
  // Index 15 is the install step and 11 the sources step. The higher one is erased first, since
  // erasing 11 first would move the install step to 14.
  bare.erase(bare.begin() + 15);
  bare.erase(bare.begin() + 11);
  EXPECT_EQ(
      outline(EnvBuild::config_steps(
          "x86_64", "e7",
          Params(bullseye({{"EXTRA_INCLUDES", Json::array()}, {"EXTRA_MIRRORS", Json::array()}})),
          log)),
      joined({bare, tail}));
  // The log is shared by all the plans above, so this covers each of them.
  EXPECT_TRUE(log.records().empty());
}

TEST(BuildPlan, InRootCommandsAreArgumentVectors) {
  // The blank in the root's path needs no quoting, because the path is one element of the vector.
  // Without extra arguments the vector ends with the command text.
  EXPECT_EQ(EnvBuild::in_root_argv("/data/my root", "apt update"),
            (Strings{"unshare", "--pid", "--mount", "--uts", "--ipc", "--fork", "--mount-proc",
                     "/usr/sbin/chroot", "/data/my root", "/bin/bash", "-c", "apt update"}));
  // bash -c takes the first word after the command as $0. The filler velm-build fills that place,
  // so "$@" expands to a and b; without it, a would become $0 and would not be installed.
  const Strings with = EnvBuild::in_root_argv("/r", "apt install \"$@\" -y ", {"a", "b"});
  EXPECT_EQ(Strings(with.end() - 4, with.end()),
            (Strings{"apt install \"$@\" -y ", "velm-build", "a", "b"}));
}

}  // namespace
}  // namespace velm
