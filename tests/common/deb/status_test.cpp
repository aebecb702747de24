// The field search over status file text: where a stanza may begin, and what is no stanza.
#include "common/deb/status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velm::deb {
namespace {

// Three answers are kept apart: nullopt when no stanza has the name, an empty string when the
// stanza lacks the field, and the value otherwise. Two stanzas of one name give both values joined
// with nothing between them.
TEST(StatusFieldTest, StanzasAreFoundWhereTheyBegin) {
  const std::string a = "Package: a\nStatus: install ok installed\nVersion: 1\n";
  const std::string b = "Package: b\nStatus: deinstall ok config-files\n";
  // The lines " Package: b" and " Status: evil" start with a blank and so continue the
  // description. Searching for b must not take them for a stanza.
  const std::string described =
      "Package: c\nStatus: install ok installed\nDescription: d\n Package: b\n Status: evil\n";
  struct Row {
    const char* what;
    std::string text;
    const char* name;
    std::optional<std::string> status;
  };
  const std::vector<Row> rows = {
      {"first stanza, at the very start", a + "\n" + b, "a", "install ok installed"},
      {"a later stanza", a + "\n" + b, "b", "deinstall ok config-files"},
      {"last line without a line feed", a + "\nPackage: b\nStatus: x", "b", "x"},
      {"a name line in a description", described, "b", std::nullopt},
      {"a longer name is no match", "Package: ab\nStatus: s\n\n" + a, "a", "install ok installed"},
      {"a shorter name is no match", a, "", std::nullopt},
      {"two stanzas of one name", a + "\n" + a, "a", "install ok installedinstall ok installed"},
      {"a stanza without the field", "Package: a\nVersion: 1\n", "a", ""},
      {"an empty file", "", "a", std::nullopt},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, since all rows share the one check below.
    SCOPED_TRACE(row.what);
    EXPECT_EQ(status_field(row.text, row.name, "Status"), row.status);
  }
}

}  // namespace
}  // namespace velm::deb
