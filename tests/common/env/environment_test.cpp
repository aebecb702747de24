// The environment of a contained process, computed from a fixture environment (in the sandbox,
// for /etc/timezone and /sysroot).
#include "common/env/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/support.h"

// POSIX leaves the declaration of this variable to the program; snapshot() walks it up to the
// closing null pointer.
extern char** environ;

namespace velm::test {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Copies the strings, so the result outlives clearenv(), and keeps the order of the environment,
// which the tests compare as well.
Vars snapshot() {
  Vars out;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // Splits at the first '=' only, since values may contain more: "unix:path=/x" stays whole.
    auto eq = s.find('=');
    out.emplace_back(s.substr(0, eq), eq == std::string::npos ? "" : s.substr(eq + 1));
  }
  return out;
}

// A list of pairs in the map's own order, so that comparing two of them checks the order and not
// just the contents.
Vars entries(const EnvMap& map) { return Vars(map.begin(), map.end()); }

// Used when the caller has no PATH or an empty one; a caller's own PATH is kept and only extended.
const std::string kPathDefault =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games";
const std::string kDataDefault =
    "/usr/share/dova:/usr/local/share:/usr/share:/run/host/share:/run/host/local-share:"
    "/run/host/user-share:/run/host/usr/share/dova:/run/host/usr/local/share:/run/host/usr/share";
const std::string kConfigDefault =
    "/etc/xdg/xdg-dova:/etc/xdg:/run/host/etc/xdg/xdg-dova:/run/host/etc/xdg";

// Each test sees exactly the variables it sets; the test program's own come back afterwards.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "writes /etc/timezone and /sysroot";
    // Must come before clearenv(), as TearDown puts back only what was copied here.
    saved_ = snapshot();
    clearenv();
    // No system bus: the login manager cannot be asked.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velm-no-bus", 1);
    write_file("/etc/timezone", "Asia/Shanghai\n");
    // The IMMU default depends on whether /sysroot exists, so each test starts without it.
    fs::remove_all("/sysroot");
  }
  void TearDown() override {
    // Cleared first, so that variables a test added and the program never had do not stay behind.
    clearenv();
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all("/sysroot");
  }
  static void set(const Vars& vars) {
    for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
  }
  // The nine defaults in the order they are added, placed behind `head`, which stands for the
  // variables the caller already had.
  static Vars defaults_after(Vars head) {
    const Vars tail = {{"IMMU", "false"},
                       {"QT_X11_NO_MITSHM", "1"},
                       {"browser_agent_env", "true"},
                       {"BROWSER", "qaxbrowser-safe-stable"},
                       {"PATH", kPathDefault},
                       {"XDG_DATA_DIRS", kDataDefault},
                       {"XDG_CONFIG_DIRS", kConfigDefault},
                       {"VELM_APP", "True"},
                       {"TZ", "Asia/Shanghai"}};
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }

 private:
  Vars saved_;
};

TEST_F(EnvironmentTest, HostEnvironmentIsTheWholeProcessEnvironmentListedNamesFirst) {
  // Also drops the bus address that SetUp put in, because the whole result is compared below.
  clearenv();
  set({{"ZZZ_OUTSIDE", "1"},
       {"EMPTY_ONE", ""},
       {"HOME", "/root"},
       {"LANG", ""},  // listed but empty: it keeps its place in the environment's order
       {"QT_QPA_PLATFORM", "xcb"},
       {"WAYLAND_DISPLAY", "wayland-0"},
       {"PATH", "/usr/bin"}});
  // Taken before the constructor runs, so the check further down covers both it and
  // get_host_environment().
  const Vars before = snapshot();
  Environment env(std::nullopt);
  // The first four are listed names with a value, in the order of the list and not of the
  // environment. The others follow as the environment has them, and LANG, being empty, is among
  // those.
  EXPECT_EQ(entries(env.get_host_environment()), (Vars{{"PATH", "/usr/bin"},
                                                       {"WAYLAND_DISPLAY", "wayland-0"},
                                                       {"HOME", "/root"},
                                                       {"QT_QPA_PLATFORM", "xcb"},
                                                       {"ZZZ_OUTSIDE", "1"},
                                                       {"EMPTY_ONE", ""},
                                                       {"LANG", ""}}));
  EXPECT_EQ(snapshot(), before) << "the caller's environment changed";
  EXPECT_EQ(env.host_envs_list.size(), 73u);
  EXPECT_EQ(env.container_envs.size(), 10u);
}

TEST_F(EnvironmentTest, AnEmptyEnvironmentGetsEveryDefaultInOrder) {
  clearenv();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velm-no-bus", 1);
  Environment env(std::nullopt);
  // The bus address is the caller's only variable, so it comes first and the defaults follow it.
  EXPECT_EQ(entries(env.envs),
            defaults_after({{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velm-no-bus"}}));
}

TEST_F(EnvironmentTest, CallerValuesAreExtendedOrKept) {
  struct Case {
    std::string name, given, result;
  };
  // An empty PATH or XDG list counts as absent and gets the full default, while an empty IMMU,
  // BROWSER, TZ or VELM_APP is a value and stays. PATH=/usr/bin gains only /usr/games, /bin and
  // /sbin at its end.
  const std::vector<Case> cases = {
      {"PATH", "/usr/bin", "/usr/bin:/usr/games:/bin:/sbin"},
      {"PATH", "", kPathDefault},
      {"XDG_CONFIG_DIRS", "/etc/xdg", "/etc/xdg:/run/host/etc/xdg/xdg-dova:/run/host/etc/xdg"},
      {"XDG_CONFIG_DIRS", "", kConfigDefault},
      {"XDG_DATA_DIRS", "/usr/share",
       "/usr/share:/run/host/share:/run/host/local-share:/run/host/user-share:"
       "/run/host/usr/share/dova:/run/host/usr/local/share:/run/host/usr/share"},
      {"IMMU", "", ""},
      {"BROWSER", "", ""},
      {"TZ", "", ""},
      {"VELM_APP", "", ""},
      {"IMMU", "yes", "yes"},
      {"BROWSER", "firefox", "firefox"},
      {"TZ", "UTC", "UTC"},
      {"VELM_APP", "False", "False"},
      {"QT_X11_NO_MITSHM", "0", "0"},
      {"browser_agent_env", "false", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.given);
    setenv(c.name.c_str(), c.given.c_str(), 1);
    Environment env(std::nullopt);
    // Fatal when the name is missing, because the next line follows the pointer.
    ASSERT_TRUE(env.envs.find(c.name));
    EXPECT_EQ(*env.envs.find(c.name), c.result);
    // Without this the value would carry over into the following cases.
    unsetenv(c.name.c_str());
  }
}

TEST_F(EnvironmentTest, EditionE7u1SwitchesToX11) {
  const Vars session = {{"XDG_SESSION_TYPE", "wayland"},
                        {"WAYLAND_DISPLAY", "wayland-0"},
                        {"DESKTOP_SESSION", "dova"},
                        {"XDG_SESSION_DESKTOP", "dova"}};
  set(session);
  // This edition empties WAYLAND_DISPLAY but removes the two desktop names, so for the first a
  // lookup finds an empty string and for the others nothing.
  Environment e7u1("e7u1");
  EXPECT_EQ(*e7u1.envs.find("XDG_SESSION_TYPE"), "x11");
  ASSERT_TRUE(e7u1.envs.find("WAYLAND_DISPLAY"));
  EXPECT_EQ(*e7u1.envs.find("WAYLAND_DISPLAY"), "");
  EXPECT_FALSE(e7u1.envs.contains("DESKTOP_SESSION"));
  EXPECT_FALSE(e7u1.envs.contains("XDG_SESSION_DESKTOP"));
  // The emptied entry keeps its place at the head of the listed names.
  EXPECT_EQ(e7u1.envs.begin()->first, "WAYLAND_DISPLAY");

  // The edition is compared exactly: "e7", an upper-case "E7U1" and no edition at all leave the
  // four session values as they were.
  for (const std::optional<std::string>& other :
       {std::optional<std::string>("e7"), std::optional<std::string>("E7U1"),
        std::optional<std::string>()}) {
    SCOPED_TRACE(other.value_or("<none>"));
    Environment env(other);
    for (const auto& [name, value] : session) EXPECT_EQ(*env.envs.find(name), value) << name;
  }
  unsetenv("DESKTOP_SESSION");
  unsetenv("XDG_SESSION_DESKTOP");
  EXPECT_NO_THROW(Environment("e7u1"));  // removing absent names is no error
}

TEST_F(EnvironmentTest, ImmuFollowsTheOstreeHost) {
  EXPECT_EQ(*Environment(std::nullopt).envs.find("IMMU"), "false");
  fs::create_directory("/sysroot");
  // Every Environment looks at /sysroot again, so the directory made one line earlier already
  // counts.
  EXPECT_EQ(*Environment(std::nullopt).envs.find("IMMU"), "true");
}

// Just one final line break goes: "Europe/Berlin\n\n" keeps one of its two. If nothing is left, or
// the file is missing, TZ is not set at all rather than set empty.
TEST_F(EnvironmentTest, TimeZoneIsTheFileWithoutItsFinalLineBreak) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> tz;  // absent: no TZ entry at all
  };
  const std::vector<Case> cases = {
      {"Europe/Berlin\n", "Europe/Berlin"},
      {"Europe/Berlin", "Europe/Berlin"},
      {"Europe/Berlin\n\n", "Europe/Berlin\n"},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {std::nullopt, std::nullopt},  // never an error text in TZ
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<missing>"));
    // SetUp wrote this file, so it must be removed for the case that has none.
    fs::remove("/etc/timezone");
    if (c.file) write_file("/etc/timezone", *c.file);
    Environment env(std::nullopt);
    const std::string* tz = env.envs.find("TZ");
    // Presence is compared before the value, and fatally, so a null pointer is never followed.
    ASSERT_EQ(tz != nullptr, c.tz.has_value());
    if (tz) {
      EXPECT_EQ(*tz, *c.tz);
    }
  }
}

// The address is rewritten to the proxy of one user: the one in SUDO_UID, or else the caller
// passed in. With neither, or with a PIDFILE that is not empty, the copied address stays as it is.
TEST_F(EnvironmentTest, SessionBusProxyOfTheInvokingUser) {
  const std::string copied = "unix:path=/run/user/1000/bus";
  auto proxy = [](int uid) {
    return "unix:path=/run/user/" + std::to_string(uid) + "/velm-dbus-proxy";
  };
  struct Case {
    std::string name;
    Vars vars;
    std::optional<uid_t> caller;
    std::optional<std::string> address;  // absent: no entry
  };
  // "12ab" begins with digits but is not a number as a whole, so it is passed over and the caller
  // 2000 counts.
  const std::vector<Case> cases = {
      {"sudo user",
       {{"SUDO_UID", "1000"}, {"DBUS_SESSION_BUS_ADDRESS", copied}},
       2000,
       proxy(1000)},
      {"caller when sudo names nobody", {{"SUDO_UID", "12ab"}}, 2000, proxy(2000)},
      {"caller", {{"DBUS_SESSION_BUS_ADDRESS", copied}}, 2001, proxy(2001)},
      {"nobody known: the copied address stays",
       {{"DBUS_SESSION_BUS_ADDRESS", copied}},
       std::nullopt,
       copied},
      {"nobody known and nothing copied", {}, std::nullopt, std::nullopt},
      {"a service with a pid file keeps it",
       {{"PIDFILE", "/run/velm.pid"}, {"SUDO_UID", "1000"}, {"DBUS_SESSION_BUS_ADDRESS", copied}},
       2000,
       copied},
      {"an empty pid file counts as none",
       {{"PIDFILE", ""}, {"SUDO_UID", "1000"}},
       std::nullopt,
       proxy(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets other variables, so the previous ones must go; that takes the bus address
    // with it, which is then set again.
    clearenv();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velm-no-bus", 1);
    set(c.vars);
    Environment env(std::nullopt, c.caller);
    const std::string* address = env.envs.find("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_EQ(address != nullptr, c.address.has_value());
    if (address) {
      EXPECT_EQ(*address, *c.address);
    }
  }
}

TEST_F(EnvironmentTest, ANonRootRealUserIsTheInvokingUser) {
  // The user id is changed in a child, because the test process could not become root again
  // afterwards.
  pid_t pid = fork();
  if (pid == 0) {
    if (setresuid(4321, 4321, 4321) != 0) _exit(2);
    // The caller given here is 2000 but the process runs as 4321; the real id has to win when it
    // is not root.
    Environment env(std::nullopt, 2000);
    const std::string* address = env.envs.find("DBUS_SESSION_BUS_ADDRESS");
    // A missing address counts as a failure and is tested before it is read. Exit code 1 means a
    // wrong address, 2 that the user could not be changed.
    _exit(address && *address == "unix:path=/run/user/4321/velm-dbus-proxy" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velm::test
