// The rows of crun list that the running-container list keeps, and the caller forms, on texts.
#include <gtest/gtest.h>

#include "bus/velmagent/velm_agent.h"
#include "common/json/json.h"

namespace velm {
namespace {

// Feeds literal texts in the layout of crun list to VelmAgent::_parse_container_rows and compares
// the result, dumped as JSON text, with the expected records. No bus, agent process or crun takes
// part, so a failure here lies in the parsing alone. The one test walks a table of cases and names
// the failing case in its trace.
constexpr const char* kHeader =
    "NAME                         PID       STATUS   BUNDLE PATH                            "
    "CREATED                        OWNER\n";

TEST(ContainerRows, OnlyNamedInstancesWithEnoughFields) {
  struct Case {
    const char* what;
    std::string output;
    std::string records;  // compact JSON
  };
  // In "crun_demo_0f3e-aa 1234 running /run/b 2024-01-01T00:00:00Z root" the name is the first
  // field, the pid the second, the owner the last, and the package is the text between the first
  // two underscores, "demo". Taking the owner from the end is what keeps "/my bundle", which
  // splits into two fields, from shifting "bob".
  const std::vector<Case> cases = {
      {"nothing", "", "[]"},
      {"the header only", kHeader, "[]"},
      {"the first line is dropped even when it is a row",
       "crun_demo_1 11 running /b 2024-01-01T00:00:00Z root\n", "[]"},
      {"a row",
       std::string(kHeader) + "crun_demo_0f3e-aa 1234 running /run/b 2024-01-01T00:00:00Z root\n",
       R"([{"name": "crun_demo_0f3e-aa", "pid": "1234", "package_name": "demo", "owner": "root"}])"},
      {"five fields are too few", std::string(kHeader) + "crun_demo_1 1 running /b root\n", "[]"},
      {"seven fields: the owner is the last",
       std::string(kHeader) + "crun_demo_1 7 running /b extra 2024 alice\n",
       R"([{"name": "crun_demo_1", "pid": "7", "package_name": "demo", "owner": "alice"}])"},
      {"a blank in the bundle path",
       std::string(kHeader) + "crun_demo_1 7 running /my bundle 2024 bob\n",
       R"([{"name": "crun_demo_1", "pid": "7", "package_name": "demo", "owner": "bob"}])"},
      {"one underscore only", std::string(kHeader) + "crun_demo 7 running /b 2024 root\n", "[]"},
      {"more parts", std::string(kHeader) + "crun_demo_x_y 8 running /b 2024 root\n",
       R"([{"name": "crun_demo_x_y", "pid": "8", "package_name": "demo", "owner": "root"}])"},
      {"another program's container", std::string(kHeader) + "web_a_b 9 running /b 2024 root\n",
       "[]"},
      {"blank lines between rows",
       std::string(kHeader) + "crun_a1_u 1 running /b 2024 root\n\n   \t\ncrun_b2_u 2 running /b " +
           "2024 root\n",
       R"([{"name": "crun_a1_u", "pid": "1", "package_name": "a1", "owner": "root"}, )"
       R"({"name": "crun_b2_u", "pid": "2", "package_name": "b2", "owner": "root"}])"},
      {"white space around the whole output",
       "\n\n" + std::string(kHeader) + "crun_c3_u 3 running /b 2024 root\n\n\n",
       R"([{"name": "crun_c3_u", "pid": "3", "package_name": "c3", "owner": "root"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing dumped text also pins the key order and the pid being a string.
    EXPECT_EQ(json_dumps_compact(VelmAgent::_parse_container_rows(c.output)), c.records);
  }
}

}  // namespace
}  // namespace velm
