// Reading an environment's dpkg database: the version scan of a status file as a table of
// stanzas, and which list file owns a path.
#include "install/install/dpkg_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace velm::dpkg_db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Optional;

TEST(StatusVersion, Table) {
  struct Row {
    const char* name;
    std::string status;
    std::string package;
    // Null covers both a package that is absent and a stanza that has no Version line.
    std::optional<std::string> version;
  };
  // The closing blank line ends the stanza, so a row can put another stanza in front of this text
  // and still have two separate ones.
  const std::string tool =
      "Package: tool\nStatus: install ok installed\nPriority: optional\n"
      "Version: 1.2-3\n\n";
  // Names must match whole and literally. If the dot in libssl1.1 worked as a pattern, the
  // libssl1x1 stanza would match first and give 9. A Version line counts only once its line end is
  // there, so "Version: 2.0" at the end of the text gives null, while a lone CR is enough.
  // Undecodable bytes go before the comparison, which is why "to\xFFol" is found as tool.
  const std::vector<Row> rows = {
      {"status and priority before the version", tool, "tool", "1.2-3"},
      {"a longer name is another package", "Package: tool-data\nVersion: 9\n\n" + tool, "tool",
       "1.2-3"},
      {"a shorter name is another package", tool, "too", std::nullopt},
      {"plus signs", "Package: libstdc++6-dev\nVersion: 1\n\nPackage: libstdc++6\nVersion: 12.2\n",
       "libstdc++6", "12.2"},
      {"dots", "Package: libssl1x1\nVersion: 9\n\nPackage: libssl1.1\nVersion: 1.1.1n-0\n",
       "libssl1.1", "1.1.1n-0"},
      {"minus and plus", "Package: g++-9\nVersion: 9.4.0-1\n", "g++-9", "9.4.0-1"},
      {"trailing blanks", "Package: tool\nVersion: 1.2-3  \t\n", "tool", "1.2-3"},
      {"no final line feed", "Package: tool\nVersion: 2.0", "tool", std::nullopt},
      {"CRLF", "Package: tool\r\nVersion: 1.0\r\n\r\n", "tool", "1.0"},
      {"lone CR", "Package: tool\rVersion: 1.0\r", "tool", "1.0"},
      {"Config-Version does not count",
       "Package: tool\nStatus: deinstall ok config-files\nConfig-Version: 0.9\nVersion: 1.0\n",
       "tool", "1.0"},
      {"only a Config-Version", "Package: tool\nConfig-Version: 0.9\n\nPackage: x\nVersion: 5\n",
       "tool", std::nullopt},
      {"a stanza without Version takes nothing from the next",
       "Package: tool\nStatus: install ok installed\n\nPackage: other\nVersion: 4\n", "tool",
       std::nullopt},
      {"two architectures: the first",
       "Package: lib\nArchitecture: amd64\nVersion: 1\n\n"
       "Package: lib\nArchitecture: i386\nVersion: 2\n",
       "lib", "1"},
      {"Package: inside another line", "Package: a\nDescription: see Package: tool\nVersion: 7\n",
       "tool", std::nullopt},
      {"undecodable bytes dropped", "Package: to\xFFol\nVersion: 5\xC3\n", "tool", "5"},
      {"the epoch stays", "Package: tool\nVersion: 2:1.0~rc1\n", "tool", "2:1.0~rc1"},
      {"name absent", tool, "other", std::nullopt},
      {"empty file", "", "tool", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(status_version(row.status, row.package), row.version);
  }
}

// The directory "upper" stands for the root of an environment. gtest builds a new fixture object
// for each test, so every test starts with an empty temporary directory and no database.
class ListOwners : public ::testing::Test {
 protected:
  void list(const std::string& name, const std::string& content) {
    test::write_file(dir / "upper/var/lib/dpkg/info" / name, content);
  }
  // The info directory is given relative to the root, but the paths asked for are absolute, as
  // they are written in the lists. The answer has one slot for each path, in the order asked.
  Owners owners(const std::vector<std::string>& paths) {
    return list_owners((dir / "upper").string(), "var/lib/dpkg/info", paths);
  }
  test::TempDir dir;
};

TEST_F(ListOwners, TheFirstListInNameOrderHoldingTheWholeLine) {
  list("b-tool.list", "/.\n/usr\n/usr/share/applications/tool.desktop\n");
  // This list sorts first but must not win: one line only ends in the same letters, and the other
  // continues past the path with ".in". A search for the path as a substring would wrongly name
  // a-xtool.
  list("a-xtool.list",
       "/usr/share/applications/xtool.desktop\n/usr/share/applications/tool.desktop.in\n");
  // Holds the same line as b-tool.list and sorts after it, so b-tool stays the owner.
  list("c-late.list", "/usr/share/applications/tool.desktop\n");
  // The owner is the part before the colon, so the architecture does not show up in the result.
  list("libfoo:amd64.list", "/usr/share/applications/foo.desktop");  // no final line feed
  // Only names ending in .list are searched, so bar.desktop has no owner although this file holds
  // its path.
  list("tool.md5sums", "/usr/share/applications/bar.desktop\n");
  // The first path is asked for twice to show that a repeat gets its own answer rather than being
  // merged.
  const Owners got =
      owners({"/usr/share/applications/tool.desktop", "/usr/share/applications/foo.desktop",
              "/usr/share/applications/bar.desktop", "/usr/share/applications/tool.desktop"});
  EXPECT_FALSE(got.error.has_value());
  EXPECT_THAT(got.owner,
              ElementsAre(Optional(std::string("b-tool")), Optional(std::string("libfoo")),
                          std::nullopt, Optional(std::string("b-tool"))));
}

TEST_F(ListOwners, AShortListAfterALongOneIsReadAlone) {
  // The lists share one read buffer: what a longer list left in it must not join a shorter one.
  std::string big;
  // The size reached so far goes into each name, which makes every line different.
  while (big.size() < 200000)
    big += "/usr/share/doc/a-big/file-" + std::to_string(big.size()) + "\n";
  // The long list ends in a near match only, so it cannot own b.desktop itself.
  list("a-big.list", big + "/usr/share/applications/b.desktop.old\n");
  // With no line feed to close it, the path would run on into any bytes left over from the longer
  // list and no longer match.
  list("b-small.list", "/usr/share/applications/b.desktop");  // no final line feed
  const Owners got = owners({"/usr/share/applications/b.desktop"});
  EXPECT_THAT(got.owner, ElementsAre(Optional(std::string("b-small"))));
}

TEST_F(ListOwners, NoDatabaseAndUnreadableLists) {
  // A missing info directory means that nothing is owned; it is not reported as an error.
  Owners got = owners({"/a.desktop"});
  EXPECT_THAT(got.owner, ElementsAre(std::nullopt));
  EXPECT_FALSE(got.error.has_value());

  list("a.list", "/a.desktop\n");
  // A directory under a list's name makes the read fail even for root, whom file permissions would
  // not stop.
  fs::create_directories(dir / "upper/var/lib/dpkg/info/b.list");
  // a.list does not hold this path, so the search has to go on to b.list and meet the failure.
  got = owners({"/b.desktop"});
  EXPECT_THAT(got.owner, ElementsAre(std::nullopt));
  EXPECT_EQ(got.error, "[Errno 21] Is a directory: '" +
                           (dir / "upper/var/lib/dpkg/info/b.list").string() + "'");
}

TEST_F(ListOwners, ListsAreReadInsideTheRoot) {
  // A list that links out of the upper layer is read inside it, never on the host.
  test::write_file(dir / "host-list", "/a.desktop\n");
  fs::create_directories(dir / "upper/var/lib/dpkg/info");
  // The link's target really holds /a.desktop, so following it on the host would give the owner
  // "evil" and no error.
  fs::create_symlink((dir / "host-list").string(), dir / "upper/var/lib/dpkg/info/evil.list");
  const Owners got = owners({"/a.desktop"});
  EXPECT_THAT(got.owner, ElementsAre(std::nullopt));
  EXPECT_TRUE(got.error.has_value());
}

TEST(ReadInRoot, FailuresInTheMessageForm) {
  test::TempDir dir;
  test::write_file(dir / "root/f", "text");
  EXPECT_EQ(read_in_root((dir / "root").string(), "f").text, "text");
  const FileText missing = read_in_root((dir / "root").string(), "var/lib/dpkg/status");
  EXPECT_FALSE(missing.text.has_value());
  // The message carries the full path, root and name joined, although the name was passed relative
  // to the root.
  EXPECT_EQ(missing.error, "[Errno 2] No such file or directory: '" + (dir / "root").string() +
                               "/var/lib/dpkg/status'");
  // A root that does not exist also comes back as a result without text, not as an exception.
  EXPECT_FALSE(read_in_root((dir / "none").string(), "f").text.has_value());
}

}  // namespace
}  // namespace velm::dpkg_db
