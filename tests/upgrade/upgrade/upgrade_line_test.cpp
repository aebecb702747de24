// The application list's lines taken apart, their entry paths, and the staging rules of the old
// root's files: tables of rows, no files touched.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "upgrade/upgrade/upgrade.h"

namespace velm {
namespace {

using Paths = std::vector<std::string>;

struct LineRow {
  std::string line;
  std::optional<UpgradeLine> parts;  // absent: malformed
};

TEST(UpgradeLine, TakenApartOrRefused) {
  // The shape is "name_version_arch: desktops;autodesktop". The first two underscores split the
  // fields, so "amd_64" stays whole. The separator is a colon with a blank and may occur once; at
  // least one ";" is required, and what follows a second one is dropped. Blanks at the outer ends
  // go, but those next to the ";" stay, as in "a.desktop " and " b.desktop". Subdirectories are
  // allowed in entry names, ".." components are not.
  const std::vector<LineRow> rows = {
      {"foo_1:2.0-3_amd64: foo.desktop foo-prefs.desktop;foo-tray.desktop",
       UpgradeLine{"foo", "1:2.0-3", "amd64", "foo.desktop foo-prefs.desktop", "foo-tray.desktop"}},
      {"foo_1.0_amd64: foo.desktop;", UpgradeLine{"foo", "1.0", "amd64", "foo.desktop", ""}},
      {"foo_1.0_amd_64: foo.desktop;", UpgradeLine{"foo", "1.0", "amd_64", "foo.desktop", ""}},
      {"foo_1.0_amd64: a.desktop;b.desktop;c.desktop",
       UpgradeLine{"foo", "1.0", "amd64", "a.desktop", "b.desktop"}},
      {"foo_1.0_amd64: ;b.desktop", UpgradeLine{"foo", "1.0", "amd64", "", "b.desktop"}},
      {"foo_1.0_amd64:  a.desktop ; b.desktop  ",
       UpgradeLine{"foo", "1.0", "amd64", "a.desktop ", " b.desktop"}},
      {"lib.foo+x_1.0_all: sub/x.desktop;",
       UpgradeLine{"lib.foo+x", "1.0", "all", "sub/x.desktop", ""}},
      // Malformed: the separator, the fields, the names.
      {"", std::nullopt},
      {"foo_1.0_amd64:", std::nullopt},
      {"foo_1.0_amd64:a.desktop;", std::nullopt},
      {"foo_1.0_amd64: a.desktop", std::nullopt},
      {"foo_1.0_amd64: a.desktop: b;c", std::nullopt},
      {"foo_1.0: a.desktop;", std::nullopt},
      {"foo: a.desktop;", std::nullopt},
      {"a/b_1.0_amd64: a.desktop;", std::nullopt},
      {".._1.0_amd64: a.desktop;", std::nullopt},
      {"_1.0_amd64: a.desktop;", std::nullopt},
      {"Foo_1.0_amd64: a.desktop;", std::nullopt},
      {"foo_1.0 beta_amd64: a.desktop;", std::nullopt},
      {"foo_1.0_amd\t64: a.desktop;", std::nullopt},
      {"foo_1.0\x01_amd64: a.desktop;", std::nullopt},
      {"foo_1.0_amd64: ../../etc/passwd;", std::nullopt},
      {"foo_1.0_amd64: a.desktop;x/../../y.desktop", std::nullopt},
  };
  for (const LineRow& row : rows) {
    SCOPED_TRACE(row.line);
    // A refused line has no parts to compare, so the row ends after the check for the exception.
    if (!row.parts) {
      EXPECT_THROW(split_upgrade_line(row.line), std::invalid_argument);
      continue;
    }
    const UpgradeLine got = split_upgrade_line(row.line);
    EXPECT_EQ(got.name, row.parts->name);
    EXPECT_EQ(got.version, row.parts->version);
    EXPECT_EQ(got.arch, row.parts->arch);
    EXPECT_EQ(got.desktops, row.parts->desktops);
    EXPECT_EQ(got.autodesktop, row.parts->autodesktop);
  }
}

TEST(UpgradeLine, EntryPathsPerSingleBlank) {
  const std::string a = "/usr/share/applications/";
  const std::string x = "/etc/xdg/autostart/";
  // Each single blank separates, so two in a row leave an empty name, which becomes the bare
  // directory: "a.desktop  b.desktop" gives three paths. An empty first list still yields its
  // directory, an empty second list yields nothing. Semicolons around the first list are stripped,
  // and a tab is part of the name.
  const std::vector<std::tuple<std::string, std::string, Paths>> rows = {
      {"foo.desktop", "", {a + "foo.desktop"}},
      {"a.desktop b.desktop",
       "c.desktop d.desktop",
       {a + "a.desktop", a + "b.desktop", x + "c.desktop", x + "d.desktop"}},
      {"", "b.desktop", {a, x + "b.desktop"}},
      {"a.desktop ", "b.desktop", {a + "a.desktop", a, x + "b.desktop"}},
      {"a.desktop  b.desktop", "", {a + "a.desktop", a, a + "b.desktop"}},
      {";a.desktop;", " b.desktop", {a + "a.desktop", x, x + "b.desktop"}},
      {"a\t.desktop", "", {a + "a\t.desktop"}},
  };
  for (const auto& [desktops, autostart, want] : rows) {
    SCOPED_TRACE(desktops + "|" + autostart);
    EXPECT_EQ(Upgrade::_update_desktops_path(desktops, autostart), want);
  }
}

TEST(UpgradeLine, Extensions) {
  // The result is in lower case and runs from the last dot of the file name. Dots that open the
  // name do not count, so "..png" has no extension but ".x.png" has one; a dot in a directory name
  // is ignored, and a trailing dot gives "." alone.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/r/usr/share/icons/Foo.PNG", ".png"},
      {"/r/a/b.Svg", ".svg"},
      {"/r/a/foo.DESKTOP", ".desktop"},
      {"/r/a/x.tar.gz", ".gz"},
      {"/r/a/.png", ""},
      {"/r/a/..png", ""},
      {"/r/a/x", ""},
      {"/r/a.d/x", ""},
      {"/r/a/x.", "."},
      {"/r/a/.x.png", ".png"},
  };
  for (const auto& [path, want] : rows) EXPECT_EQ(upgrade_extension(path), want) << path;
}

TEST(UpgradeLine, StagingPaths) {
  // One leading component is dropped, or two on an ostree host, and the rest goes below /tmp/foo.
  // The file name survives when the path is too short for that: "/a.png" and, with ostree,
  // "/ostree/a.png" both become "/tmp/foo/a.png".
  const std::vector<std::tuple<std::string, bool, std::string>> rows = {
      {"/tvr-fsold-a/usr/share/pixmaps/a.png", false, "/tmp/foo/usr/share/pixmaps/a.png"},
      {"/ostree/tvr-fsold-a/usr/share/pixmaps/a.png", true, "/tmp/foo/usr/share/pixmaps/a.png"},
      {"/tvr-fsold-a/a.png", false, "/tmp/foo/a.png"},
      {"/a.png", false, "/tmp/foo/a.png"},
      {"a.png", false, "/tmp/foo/a.png"},
      {"/ostree/a.png", true, "/tmp/foo/a.png"},
  };
  for (const auto& [entry, ostree, want] : rows) {
    EXPECT_EQ(upgrade_staging_path("foo", entry, ostree), want) << entry;
  }
}

}  // namespace
}  // namespace velm
