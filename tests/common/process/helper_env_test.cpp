/*
 * Checks the environment prepared for helper programs: entries that would redirect Python or the
 * dynamic loader are dropped, and PATH gets a default when it has no value. The filter is tried on
 * a fixed list first, then on the real environment of the test process, which the tests change and
 * then set back.
 */
#include "common/process/helper_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velm::process {
namespace {

TEST(HelperEnv, PythonAndLoaderSettingsStayOutTheRestStays) {
  const std::vector<std::string> given = {
      "PATH=/usr/bin",       "PYTHONHOME=/nonexistent",
      "PYTHONPATH=/x",       "PYTHONSTARTUP=/x.py",
      "LD_PRELOAD=/none.so", "LD_LIBRARY_PATH=/none",
      "LD_AUDIT=/a.so",      "LD_BIND_NOW=1",
      "MYPYTHONHOME=/kept",  "DISPLAY=:0",
      "LANG=C.UTF-8",        "NOEQUALS",
  };
  // Names are matched from their start, so MYPYTHONHOME stays. LD_BIND_NOW shows that not every
  // LD_ name is dropped, and the order is kept.
  EXPECT_EQ(without_helper_breakers(given),
            (std::vector<std::string>{"PATH=/usr/bin", "LD_BIND_NOW=1", "MYPYTHONHOME=/kept",
                                      "DISPLAY=:0", "LANG=C.UTF-8", "NOEQUALS"}));
}

TEST(HelperEnv, ThisProcessesEnvironmentWithoutThem) {
  ::setenv("PYTHONHOME", "/nonexistent", 1);
  ::setenv("VELM_TEST_KEPT", "yes", 1);
  const auto entries = helper_environment();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "VELM_TEST_KEPT=yes"), 1);
  for (const auto& e : entries) EXPECT_FALSE(e.starts_with("PYTHONHOME=")) << e;
  ::unsetenv("PYTHONHOME");
}

TEST(HelperEnv, APathIsGivenOnlyWhereThereIsNone) {
  const char* saved = std::getenv("PATH");
  // Copied because the pointer from getenv may not survive the setenv and unsetenv calls below.
  const std::string kept = saved ? saved : "";
  // The null row removes PATH, the "" row sets it empty; both count as none.
  for (const char* start : {static_cast<const char*>(nullptr), ""}) {
    if (start) {
      ::setenv("PATH", start, 1);
    } else {
      ::unsetenv("PATH");
    }
    ensure_path();
    EXPECT_STREQ(std::getenv("PATH"),
                 "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  }
  ::setenv("PATH", "/opt/x/bin", 1);
  ensure_path();
  EXPECT_STREQ(std::getenv("PATH"), "/opt/x/bin");
  ::setenv("PATH", kept.c_str(), 1);
}

}  // namespace
}  // namespace velm::process
