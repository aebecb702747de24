// Release selection and the build parameters, read from parameter files under /etc/velm/base in
// the sandbox.
#include "envbuild/release/base_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <system_error>

#include "common/utils/config_manager.h"
#include "envbuild/release/e7.h"
#include "envbuild/release/e7u1.h"
#include "envbuild/release/shadow.h"
#include "envbuild/release/ubuntu.h"
#include "support/support.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Checks how a key selects a release object and what that object answers for the build parameters.
// The fixture empties the parameter directory around each test; a test writes the file named after
// its key there, constructs a BaseRelease from the key and calls the getters on the object held in
// its release member. Selection looks at the key and at the file's existence, while the content is
// read at the getter call, so a test may replace the file under a living object. The Ubuntu keys
// need no file. Shadow is also asked to build a directory.
const fs::path kBase = "/etc/velm/base";

class Releases : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::in_sandbox());
    // Emptied here as well as in TearDown, so that files left by an interrupted run cannot satisfy
    // a selection that should find none.
    fs::remove_all(kBase);
    fs::create_directories(kBase);
  }
  void TearDown() override { fs::remove_all(kBase); }
};

// The error code a selection raises; 0 when it selects.
int selection_code(const std::string& key) {
  try {
    BaseRelease selected(key);
    // A non-fatal check, so a null release is reported and the function still returns 0 to its
    // caller.
    EXPECT_NE(selected.release, nullptr);
    return 0;
  } catch (const VelmError& e) {
    // Other exception types are not caught here; they escape and fail the test that asked.
    return e.code();
  }
}

// Every instance has the same signature, so the case table can hold one as a plain function
// pointer. The dynamic_cast also accepts classes derived from T, and a null pointer gives false.
template <class T>
bool is_a(const BaseRelease* r) {
  return dynamic_cast<const T*>(r) != nullptr;
}

TEST_F(Releases, KeysSelectTheirClassAndOnlyTheWholeKeyMatches) {
  // The u keys get no file on purpose: their rows still expect code 0.
  for (const char* name : {"e7", "e7u1", "shadow"}) write_file(kBase / name, "{}");
  struct Case {
    std::string key;
    int code;
    bool (*is)(const BaseRelease*);
  };
  // A wrong case, a blank on either side and an empty key are each refused. "e8" has no file
  // either, yet it raises UNSUPPORTED_RELEASE and not RELEASE_CONFIG_NOT_EXIST, so an unknown key
  // is reported as such even when its file is absent too.
  const std::vector<Case> cases = {
      {"e7", 0, &is_a<E7>},
      {"e7u1", 0, &is_a<E7U1>},
      {"shadow", 0, &is_a<Shadow>},
      {"u16", 0, &is_a<U16>},
      {"u18", 0, &is_a<U18>},
      {"u20", 0, &is_a<U20>},
      {"u22", 0, &is_a<U22>},
      {"u24", 0, &is_a<U24>},
      {"E7", VelmErrors::UNSUPPORTED_RELEASE.code, nullptr},
      {" e7", VelmErrors::UNSUPPORTED_RELEASE.code, nullptr},
      {"e7 ", VelmErrors::UNSUPPORTED_RELEASE.code, nullptr},
      {"", VelmErrors::UNSUPPORTED_RELEASE.code, nullptr},
      {"e8", VelmErrors::UNSUPPORTED_RELEASE.code, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selection_code(c.key), c.code) << "key '" << c.key << "'";
    if (c.is) {
      // selection_code has already destroyed the object it made, so a second one is constructed to
      // look at its class.
      BaseRelease selected(c.key);
      EXPECT_TRUE(c.is(selected.release.get())) << c.key;
      EXPECT_EQ(selected.release->release, nullptr) << "a release object selects nothing";
    }
  }
}

TEST_F(Releases, ThePresenceOfTheFileIsAllTheSelectionTests) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // null: no file
    int code;
  };
  // The existence test follows links: a dangling link counts as missing, a link to a file as
  // present. The link text "real" is relative and resolves against the link's own directory, which
  // is the base directory.
  const std::vector<Case> cases = {
      {"missing", nullptr, VelmErrors::RELEASE_CONFIG_NOT_EXIST.code},
      {"malformed", [](const fs::path& p) { write_file(p, "{\"BUILD_SUITE\": "); }, 0},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, 0},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("/etc/velm/base/nowhere", p); },
       VelmErrors::RELEASE_CONFIG_NOT_EXIST.code},
      {"link to a file",
       [](const fs::path& p) {
         write_file("/etc/velm/base/real", "{}");
         fs::create_symlink("real", p);
       },
       0},
  };
  for (const auto& c : cases) {
    // Each case needs the name e7u1 free, since the case before may have left a file, a directory
    // or a link there, and creating a symlink over an existing name throws.
    fs::remove_all(kBase);
    fs::create_directories(kBase);
    if (c.make) c.make(kBase / "e7u1");
    EXPECT_EQ(selection_code("e7u1"), c.code) << c.name;
  }
  // A malformed file passes the selection, then reads as null, and null cannot be joined.
  fs::remove_all(kBase / "e7u1");
  // The last case left e7u1 as a link; it was removed first so that this text becomes a file of
  // its own instead of going through the link into "real".
  write_file(kBase / "e7u1", "not json");
  BaseRelease selected("e7u1");
  EXPECT_EQ(selected.release->get_build_suite(), std::nullopt);
  EXPECT_THROW(selected.release->get_build_components(), JsonTypeError);
  // A directory passes too; reading it fails as a read does.
  fs::remove(kBase / "e7u1");
  fs::create_directory(kBase / "e7u1");
  // The object was selected while e7u1 was still a file. The error comes now because the path is
  // opened at the call, not at construction.
  EXPECT_THROW(selected.release->get_build_suite(), ConfigFileError);
}

using Strings = std::vector<std::string>;

// A read as text: its value, "null", or "type error"; lists as "[a|b]".
std::string shown(const std::optional<std::string>& v) { return v ? *v : "null"; }
std::string shown(const std::string& v) { return v; }
std::string shown(const std::optional<Strings>& v) {
  if (!v) return "null";
  std::string out = "[";
  // A size above 1 means an item already follows the bracket: for a and b the text grows from "["
  // to "[a" to "[a|b".
  for (const auto& item : *v) out += (out.size() > 1 ? "|" : "") + item;
  return out + "]";
}
// The getter runs inside the try block, so its type error becomes text that a table can compare.
// The overloads of shown absorb the different return types; other exceptions escape and fail the
// test.
template <class Get>
std::string read(Get get) {
  try {
    return shown(get());
  } catch (const JsonTypeError&) {
    return "type error";
  }
}

TEST_F(Releases, ParameterShapes) {
  struct Shape {
    const char* content;
    // suite, mirrors, components, includes, extra mirrors, extra includes
    std::vector<std::string> reads;
  };
  // COMPONENTS are joined with commas and EXTRA_INCLUDES with blanks, while INCLUDES and
  // EXTRA_MIRRORS stay lists. That is why null reads as null for the lists but is a type error for
  // the joined values. One wrong item spoils its whole list, as in ["bash", 2], and a top-level
  // array fails every getter.
  const std::vector<Shape> cases = {
      {R"({"BUILD_SUITE": "bullseye", "MIRRORS": "http://m/debian", "COMPONENTS": ["main",
          "contrib"], "INCLUDES": ["python3", "locales"], "EXTRA_MIRRORS": ["deb a b c"],
          "EXTRA_INCLUDES": ["apt-file", "dconf-gsettings-backend"]})",
       {"bullseye", "http://m/debian", "main,contrib", "[python3|locales]", "[deb a b c]",
        "apt-file dconf-gsettings-backend"}},
      // Empty lists join to empty texts; absent keys read as null.
      {R"({"COMPONENTS": [], "EXTRA_INCLUDES": [], "INCLUDES": []})",
       {"null", "null", "", "[]", "null", ""}},
      {R"({"BUILD_SUITE": null, "MIRRORS": null, "INCLUDES": null, "EXTRA_MIRRORS": null,
          "COMPONENTS": null, "EXTRA_INCLUDES": null})",
       {"null", "null", "type error", "null", "null", "type error"}},
      // Wrong types: a numeric suite, INCLUDES as text, an object of sources.
      {R"({"BUILD_SUITE": 11, "MIRRORS": ["http://m"], "COMPONENTS": "main", "INCLUDES": "bash",
          "EXTRA_MIRRORS": {"a": 1}, "EXTRA_INCLUDES": [1]})",
       {"type error", "type error", "type error", "type error", "type error", "type error"}},
      {R"({"INCLUDES": ["bash", 2], "COMPONENTS": ["main", null]})",
       {"null", "null", "type error", "type error", "null", "type error"}},
      {"[]", {"type error", "type error", "type error", "type error", "type error", "type error"}},
  };
  for (const auto& c : cases) {
    write_file(kBase / "e7", c.content);
    BaseRelease selected("e7");
    const BaseRelease& r = *selected.release;
    // Braced initialisers are evaluated from left to right, and their order must match the order
    // of the expected reads in the table.
    const Strings reads = {read([&] { return r.get_build_suite(); }),
                           read([&] { return r.get_build_mirrors(); }),
                           read([&] { return r.get_build_components(); }),
                           read([&] { return r.get_build_includes(); }),
                           read([&] { return r.get_extra_mirrors(); }),
                           read([&] { return r.get_extra_includes(); })};
    EXPECT_EQ(reads, c.reads) << c.content;
  }
}

TEST_F(Releases, EveryReadTakesTheFileAfreshAndGivesAFreshList) {
  write_file(kBase / "e7u1", R"({"BUILD_SUITE": "bullseye", "INCLUDES": ["a", "b"]})");
  BaseRelease selected("e7u1");
  const BaseRelease& r = *selected.release;
  auto first = r.get_build_includes();
  // Changes the returned list alone; the next read and the file's text must both be unaffected.
  first->push_back("changed");
  EXPECT_EQ(r.get_build_includes(), (Strings{"a", "b"}));
  EXPECT_EQ(test::read_file(kBase / "e7u1"),
            R"({"BUILD_SUITE": "bullseye", "INCLUDES": ["a", "b"]})");

  write_file(kBase / "e7u1", R"({"BUILD_SUITE": "bookworm", "KEYRING": "/k.gpg"})");
  EXPECT_EQ(r.get_build_suite(), "bookworm");
  EXPECT_EQ(r.get_build_includes(), std::nullopt);
  EXPECT_EQ(r.get_build_keyring(), "/k.gpg");
  fs::remove(kBase / "e7u1");
  // A file that vanishes after selection reads as null without an error, although selecting the
  // key without its file would be refused.
  EXPECT_EQ(r.get_build_suite(), std::nullopt);
}

TEST_F(Releases, UbuntuAnswersFromItsOwnDataWithoutAFile) {
  const std::vector<std::pair<std::string, std::string>> suites = {
      {"u16", "xenial"}, {"u18", "bionic"}, {"u20", "focal"}, {"u22", "jammy"}, {"u24", "noble"}};
  for (const auto& [key, suite] : suites) {
    BaseRelease selected(key);
    const BaseRelease& r = *selected.release;
    EXPECT_EQ(r.get_build_suite(), suite);
    EXPECT_EQ(r.get_build_mirrors(), "http://archive.ubuntu.com/ubuntu/");
    EXPECT_EQ(r.get_build_components(), "main,universe,multiverse,restricted");
    EXPECT_EQ(r.get_extra_includes(), "apt-file dconf-gsettings-backend");
    const auto includes = r.get_build_includes();
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(includes);
    EXPECT_EQ(includes->size(), 29u);
    EXPECT_EQ(includes->at(7), "grub-efi-$BUILD_ARCH");  // stored as written
    EXPECT_EQ(includes->back(), "mate-terminal");
    EXPECT_EQ(r.get_build_keyring(), "/usr/share/keyrings/ubuntu-archive-keyring.gpg");
  }
  BaseRelease u16("u16");
  // Adjacent literals are concatenated, so this is a list of two sources, not four.
  EXPECT_EQ(u16.release->get_extra_mirrors(),
            (Strings{"deb http://archive.ubuntu.com/ubuntu/ xenial-updates main universe "
                     "multiverse restricted",
                     "deb http://archive.ubuntu.com/ubuntu/ xenial-backports main universe "
                     "multiverse restricted"}));
}

TEST_F(Releases, ShadowMakesItsDirectory) {
  write_file(kBase / "shadow", "{}");
  BaseRelease selected("shadow");
  auto* shadow = dynamic_cast<Shadow*>(selected.release.get());
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(shadow->MIRRORS, std::nullopt);
  EXPECT_EQ(shadow->get_build_mirrors(), std::nullopt);

  test::TempDir dir("velm-shadow");
  shadow->build((dir / "a/b").string());  // two missing levels
  EXPECT_TRUE(fs::is_directory(dir / "a/b"));
  // Root's alone, as every environment's base.
  EXPECT_EQ(fs::status(dir / "a/b").permissions(), fs::perms::owner_all);
  // A marker: if build replaced an existing directory instead of accepting it, this file would be
  // gone.
  write_file(dir / "a/b/kept", "x");
  shadow->build((dir / "a/b").string());  // an existing one is accepted, unchanged
  EXPECT_EQ(test::read_file(dir / "a/b/kept"), "x");
  write_file(dir / "file", "");
  EXPECT_THROW(shadow->build((dir / "file").string()), std::system_error);
}

}  // namespace
}  // namespace velm
