// Deployment settings read through the settings binding from a stand-in store.
#include "common/utils/conf2_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ovconf/ovsettings/ovsettings.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"

namespace velm::test {
namespace {

using json = OvconfFixture::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An absent list and an empty one both come out as an empty vector, so tests where that difference
// matters check has_value() or value() themselves.
std::vector<std::string> destinations(const std::optional<BindEntries>& entries) {
  std::vector<std::string> out;
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.destination);
  }
  return out;
}

json rule(const std::string& value) {
  return OvconfFixture::key("s", value, {{"enum", OvconfFixture::mapping_rules_enum()}});
}

// The keys of one entry schema.
json entry_keys(const std::string& container_path, json file_list, json host_path,
                std::optional<std::string> mapping = std::nullopt) {
  // Without a mapping argument the schema gets no mapping_rules key at all, which is how tests
  // reach the manager's own default for an entry.
  json keys = {{"container_path", OvconfFixture::key("s", container_path)},
               {"file_list", OvconfFixture::key("as", std::move(file_list))},
               {"host_path", std::move(host_path)}};
  if (mapping) keys["mapping_rules"] = rule(*mapping);
  return keys;
}

class Conf2ManagerTest : public ::testing::Test {
 protected:
  // Googletest calls this for each suite, the derived parameterized ones included, and before
  // SetUp, so it runs even when every test is then skipped.
  static void SetUpTestSuite() { OvconfFixture::install_library(); }
  void SetUp() override {
    if (!in_sandbox()) GTEST_SKIP() << "installs the settings library only inside the sandbox";
  }
  // Writes the store and makes the library read it afresh.
  void use(const OvconfFixture& f) {
    // The order matters: a reload before the write would leave the library holding the previous
    // contents, and the manager under test would read those.
    f.write();
    ovconf::reload();
  }
  // Returns the fixture unwritten, so a test can add entry schemas before passing it to use(). The
  // schema id ends in "e8", so the managers in these tests are built for "e8".
  OvconfFixture global_rule(const std::string& rule_value) {
    OvconfFixture f(store.path());
    f.add_schema("1.0", "orvet-velm-deploy.e8", {{"mapping_rules", rule(rule_value)}});
    return f;
  }

  // Googletest builds a new fixture object per test, so each test starts with a store directory of
  // its own.
  TempDir store{"velm-conf2"};
};

TEST_F(Conf2ManagerTest, AStoreWithoutApplicationsGivesAbsentListsOnEveryCall) {
  use(OvconfFixture(store.path()));
  Conf2Manager m("e8");
  EXPECT_FALSE(m.get_bind_dirs().has_value());
  EXPECT_FALSE(m.get_overlay_dirs().has_value());
  // Asked a second time, after the overlay list, because a remembered result must stay absent
  // rather than turn into an empty list.
  EXPECT_FALSE(m.get_bind_dirs().has_value());
  EXPECT_THAT(m.get_conf2_dirs(), IsEmpty());
  EXPECT_EQ(m.get_defalut_config(), (DeployConfig{{}, ""}));
}

// One row: base is the release given to the manager, and the other fields are the results expected
// from the same deployment store.
struct ReleaseCase {
  std::string base;
  std::vector<std::string> clear_list;
  std::string mapping_rules;
  std::vector<std::string> bind;
  std::vector<std::string> overlay;
};

class Conf2Releases : public Conf2ManagerTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(Conf2Releases, SelectSchemasByASubstringOfTheRelease) {
  OvconfFixture f(store.path());
  use(f.add_deployment());
  const auto& c = GetParam();
  Conf2Manager m(c.base);
  EXPECT_EQ(m.get_defalut_config(), (DeployConfig{c.clear_list, c.mapping_rules}));
  EXPECT_EQ(destinations(m.get_bind_dirs()), c.bind);
  EXPECT_EQ(destinations(m.get_overlay_dirs()), c.overlay);
}

const std::vector<std::string> kFonts{"/etc/fonts/fonts.conf", "/etc/fonts/local.conf"};
// The same destination twice is intended: two theme entries share it, and the manager must keep
// both.
const std::vector<std::string> kThemes{"/usr/share/themes/Default", "/usr/share/themes/Default"};

// The base decides which schemas count. "E7U1" equals "e7u1" because case is ignored, and "e7"
// also picks up ovui-greeter-e7. The empty base is a substring of every id, so both rules are met
// and "velm-first" replaces "custom"; the fonts, binds under "custom", then move to the overlay
// list ahead of the themes. "u20" matches nothing and leaves everything empty.
INSTANTIATE_TEST_SUITE_P(
    Deployment, Conf2Releases,
    ::testing::Values(
        // "custom": the fonts schema says host-only, so its entries are binds.
        ReleaseCase{"e7u1", {"fcitx-frontend-qt5", "ovui-theme"}, "custom", kFonts, {}},
        ReleaseCase{"E7U1", {"fcitx-frontend-qt5", "ovui-theme"}, "custom", kFonts, {}},
        // "e7" is a substring of the e7u1 ids as well.
        ReleaseCase{
            "e7", {"ovui-greeter-e7", "fcitx-frontend-qt5", "ovui-theme"}, "custom", kFonts, {}},
        ReleaseCase{"e8", {"ovui-theme"}, "velm-first", {}, kThemes},
        // Every schema: the last non-empty rule wins, duplicates stay in the clear list.
        ReleaseCase{"",
                    {"ovui-greeter-e7", "fcitx-frontend-qt5", "ovui-theme", "ovui-theme"},
                    "velm-first",
                    {},
                    {kFonts[0], kFonts[1], kThemes[0], kThemes[1]}},
        ReleaseCase{"u20", {}, "", {}, {}}));

// Two host paths times three files give six entries, with the host path as the outer loop. "/etc/"
// and "/h2/" gain no second slash when joined, while "/etc" style paths elsewhere gain one. The
// absolute "/abs/c.conf" replaces both directories, so it appears once per host path with source
// and destination equal.
TEST_F(Conf2ManagerTest, EntriesJoinEveryHostPathWithEveryFile) {
  auto f = global_rule("host-only");
  f.add_schema("1.0", "velm-deploy-a.e8",
               entry_keys("/etc/", {"a.conf", "b.conf", "/abs/c.conf"},
                          OvconfFixture::key("as", {"/h1", "/h2/"})));
  use(f);
  Conf2Manager m("e8");
  const auto& bind = m.get_bind_dirs();
  // Must be an ASSERT, since the loop below dereferences the optional.
  ASSERT_TRUE(bind.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : *bind) {
    got.emplace_back(e.destination, e.source);
    EXPECT_THAT(e.options, ElementsAre("rbind", "ro", "rprivate"));
    // An entry without mapping_rules reports "velm-first" even here, where the global "host-only"
    // rule has put it in the bind list. The type an entry carries and the list it lands in are
    // separate results.
    EXPECT_EQ(e.mapping_type, "velm-first");
  }
  EXPECT_THAT(
      got,
      ElementsAre(std::pair{"/etc/a.conf", "/h1/a.conf"}, std::pair{"/etc/b.conf", "/h1/b.conf"},
                  std::pair{"/abs/c.conf", "/abs/c.conf"}, std::pair{"/etc/a.conf", "/h2/a.conf"},
                  std::pair{"/etc/b.conf", "/h2/b.conf"}, std::pair{"/abs/c.conf", "/abs/c.conf"}));
  EXPECT_THAT(*m.get_overlay_dirs(), IsEmpty());
}

// The name becomes the test's suffix, so it must be unique and hold only characters googletest
// accepts in names.
struct SchemaCase {
  std::string name;
  json keys;
  std::vector<std::string> destinations;
};

class Conf2Schemas : public Conf2ManagerTest, public ::testing::WithParamInterface<SchemaCase> {};

// The global rule is "host-only", so a complete entry has to show up in the bind list, the one
// checked here.
TEST_P(Conf2Schemas, GiveEntriesOnlyWhenComplete) {
  auto f = global_rule("host-only");
  f.add_schema("1.0", "velm-deploy-a.e8", GetParam().keys);
  use(f);
  Conf2Manager m("e8");
  EXPECT_EQ(destinations(m.get_bind_dirs()), GetParam().destinations);
}

// Takes the keys by value, so kComplete stays intact for the other rows. It can add or replace a
// key but not remove one.
json with(json keys, const std::string& name, json value) {
  keys[name] = std::move(value);
  return keys;
}

// The baseline has no by_file key and still yields "/etc" + "/" + "a.conf", so a missing by_file
// does not disable an entry. Its host path is a plain string, not a list.
const json kComplete = entry_keys("/etc", {"a.conf"}, OvconfFixture::key("s", "/host"));

// Each row after the first spoils the baseline in one respect, except NoKeys, which has nothing.
// NoContainerPath is built by hand because with() cannot drop a key.
INSTANTIATE_TEST_SUITE_P(
    Keys, Conf2Schemas,
    ::testing::Values(
        SchemaCase{"Complete", kComplete, {"/etc/a.conf"}},
        SchemaCase{"ByFileFalse", with(kComplete, "by_file", OvconfFixture::key("b", false)), {}},
        SchemaCase{"EmptyFileList",
                   with(kComplete, "file_list", OvconfFixture::key("as", json::array())),
                   {}},
        SchemaCase{
            "NoContainerPath",
            json{{"file_list", kComplete["file_list"]}, {"host_path", kComplete["host_path"]}},
            {}},
        SchemaCase{"EmptyHostPath", with(kComplete, "host_path", OvconfFixture::key("s", "")), {}},
        SchemaCase{"EmptyHostList",
                   with(kComplete, "host_path", OvconfFixture::key("as", json::array())),
                   {}},
        SchemaCase{"NoKeys", json::object(), {}}),
    [](const auto& row) { return row.param.name; });

TEST_F(Conf2ManagerTest, CustomPlacesOnlyHostOnlyEntriesInTheBindList) {
  auto f = global_rule("custom");
  for (const char* mode : {"host-only", "velm-first", "custom", "other"}) {
    const std::string m = mode;
    // The mode is part of the id to keep the schemas distinct, and part of the container path so
    // that each destination tells which rule produced it.
    f.add_schema("1.0", "velm-deploy-a.e8." + m,
                 entry_keys("/" + m, {"x"}, OvconfFixture::key("s", "/h"), m));
  }
  f.add_schema("1.0", "velm-deploy-a.e8.default",
               entry_keys("/default", {"x"}, OvconfFixture::key("s", "/h")));
  use(f);
  Conf2Manager m("e8");
  EXPECT_THAT(destinations(m.get_bind_dirs()), ElementsAre("/host-only/x"));
  // Under "custom" the entry's own rule decides. Anything but "host-only" goes to the overlay
  // list, including "custom" itself and an entry with no rule, in the order the schemas were
  // added.
  EXPECT_THAT(destinations(m.get_overlay_dirs()),
              ElementsAre("/velm-first/x", "/custom/x", "/other/x", "/default/x"));
}

TEST_F(Conf2ManagerTest, AnUnknownOrMissingDefaultRulePlacesNothing) {
  for (const std::optional<std::string>& r :
       {std::optional<std::string>("weird"), std::optional<std::string>()}) {
    OvconfFixture f(store.path());
    if (r) {
      // A plain text key: an enumeration would not hold a name outside its list.
      f.add_schema("1.0", "orvet-velm-deploy.e8", {{"mapping_rules", OvconfFixture::key("s", *r)}});
    } else {
      // Some other key is needed so that the settings application exists while its rule is
      // missing.
      f.add_schema("1.0", "orvet-velm-deploy.e8",
                   {{"clear_list", OvconfFixture::key("as", {"p"})}});
    }
    f.add_schema("1.0", "velm-deploy-a.e8", kComplete);
    use(f);
    Conf2Manager m("e8");
    // Lists are empty, not absent; without a rule the entry applications are not even read.
    EXPECT_THAT(m.get_bind_dirs().value(), IsEmpty());
    // value() throws on an absent list, so this also proves the list is present, which
    // destinations() would hide.
    EXPECT_THAT(m.get_overlay_dirs().value(), IsEmpty());
    // With "weird" the one entry is read but put in neither list, hence 1; with no rule the count
    // is 0.
    EXPECT_EQ(m.get_conf2_dirs().size(), r ? 1u : 0u) << r.value_or("no rule");
  }
}

// The match is on the start of the id: "velm-deploy.e8" counts without any suffix, while
// "x-velm-deploy.e8" merely contains the name and is passed over.
TEST_F(Conf2ManagerTest, OnlyIdsBeginningWithVelmDeployAreEntryApplications) {
  auto f = global_rule("host-only");
  f.add_schema("1.0", "velm-deploy.e8", entry_keys("/own", {"x"}, OvconfFixture::key("s", "/h")));
  f.add_schema("1.0", "x-velm-deploy.e8",
               entry_keys("/other", {"x"}, OvconfFixture::key("s", "/h")));
  use(f);
  Conf2Manager m("e8");
  EXPECT_THAT(destinations(m.get_bind_dirs()), ElementsAre("/own/x"));
}

TEST_F(Conf2ManagerTest, AnObjectReadsTheStoreOnceAndAFreshOneSeesChanges) {
  auto f = global_rule("host-only");
  f.add_schema("1.0", "velm-deploy-a.e8", kComplete);
  use(f);
  Conf2Manager first("e8");
  ASSERT_THAT(destinations(first.get_bind_dirs()), ElementsAre("/etc/a.conf"));

  // Only the global rule differs from the first store, so a manager that reads this one moves
  // /etc/a.conf from the bind list to the overlay list.
  use(global_rule("velm-first").add_schema("1.0", "velm-deploy-a.e8", kComplete));
  EXPECT_THAT(destinations(first.get_bind_dirs()), ElementsAre("/etc/a.conf"));
  EXPECT_EQ(first.get_defalut_config().mapping_rules, "host-only");
  // Recomputing the lists keeps the configuration that was read first.
  first.get_conf2_dirs();
  EXPECT_THAT(destinations(first.get_bind_dirs()), ElementsAre("/etc/a.conf"));

  // Built after the second use(), so it shows that the new store was in effect and that the first
  // object answered from what it had kept.
  Conf2Manager fresh("e8");
  EXPECT_THAT(destinations(fresh.get_bind_dirs()), IsEmpty());
  EXPECT_THAT(destinations(fresh.get_overlay_dirs()), ElementsAre("/etc/a.conf"));
}

}  // namespace
}  // namespace velm::test
