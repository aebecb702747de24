// The object interface against the libovconf2 stand-in, installed in the sandbox and opened
// through the linker cache: handles, listings, metadata, typed values, the user layer and change
// notification.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "ovconf/ovsettings/ovsettings.h"
#include "support/ovconf_fixture.h"
#include "support/support.h"

namespace velm::ovconf {
namespace {

using test::OvconfFixture;
using test::TempDir;
using Strings = std::vector<std::string>;
using json = nlohmann::ordered_json;

// The initializer runs before main, which registers the environment in time for its setup to
// precede the first test. GoogleTest owns the object and deletes it, so it must not be freed here.
const auto* const kInstalled =
    ::testing::AddGlobalTestEnvironment(new test::OvconfLibraryEnvironment);

// Gives each test its own temporary store, so values written by one test do not reach the next.
class OvsettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test touches a store outside
    // the sandbox.
    if (!test::in_sandbox()) GTEST_SKIP() << "needs the sandbox";
    using F = OvconfFixture;
    // The groups are chosen to be told apart: demo.main exists in two versions with opposite
    // flags, its children nest two deep, and other.group belongs to a second application.
    store_
        .add_schema(
            "1.0", "demo.main",
            {{"flag", F::key("b", true)},
             {"ratio", F::key("d", 0.5, {{"range", {0, 1}}})},
             {"level", F::key("s", "low", {{"enum", {{"low", 0}, {"high", 1}}}})},
             {"count", F::key("i", 3, {{"range", {0, 10}}})},
             {"i32", F::key("i", 0)},
             {"i64", F::key("x", 0)},
             {"u32", F::key("u", 0)},
             {"u64", F::key("t", 0)},
             {"name", F::key("s", "orvet", {{"summary", "名称"}, {"description", "The name"}})},
             {"tags", F::key("as", {"a", "", "b"})},
             {"locked", F::key("s", "fixed", {{"writable", false}})},
             {"empty", F::key("s", "")}},
            "主配置", "The main group")
        .add_schema("1.0", "demo.main.child", {{"x", F::key("i", 1)}})
        .add_schema("1.0", "demo.main.child.deep", {{"y", F::key("i", 2)}})
        .add_schema("2.0", "demo.main", {{"flag", F::key("b", false)}})
        .add_schema("1.0", "other.group", {{"z", F::key("s", "z")}})
        .write();
    // The library reads its files at load, so without this it would still serve the previous
    // test's store.
    reload();
  }

  // Must stay declared before store_, whose initializer uses its path; destruction then runs in
  // the opposite order.
  TempDir dir_;
  OvconfFixture store_{dir_.path()};
};

// ---- Handles and module functions

TEST_F(OvsettingsStore, NewOpensVersionOneByDefault) {
  auto s = Settings::new_("demo.main");
  EXPECT_EQ(s.get_id(), "demo.main");
  EXPECT_EQ(s.get_version(), "1.0");
  EXPECT_TRUE(s.get_boolean("flag"));
  // The same id under 2.0 holds its own flag, which shows that the version reaches the lookup.
  EXPECT_FALSE(Settings::new_("demo.main", "2.0").get_boolean("flag"));
}

TEST_F(OvsettingsStore, OpeningFailuresNameTheIds) {
  // Caught by hand because the exact text matters, not only the type.
  try {
    Settings::new_("demo.none", "3.0");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "无法创建配置句柄: demo.none (version: 3.0)");
  }
  try {
    Settings::new_extends("demo.none", "demo.copy", "1.0");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // This message names the new id first and the template in parentheses.
    EXPECT_STREQ(e.what(), "无法创建扩展配置句柄: demo.copy (从 demo.none)");
  }
}

TEST_F(OvsettingsStore, NewExtendsCopiesTheTemplateAndPersists) {
  {
    // The inner scope closes the handle before the reload, so what is read afterwards comes from
    // disk.
    auto copy = Settings::new_extends("demo.main", "demo.copy", "1.0");
    EXPECT_EQ(copy.get_id(), "demo.copy");
    EXPECT_EQ(copy.get_string("name"), "orvet");
    EXPECT_TRUE(copy.set_string("name", "copied"));
  }
  reload();
  EXPECT_TRUE(is_schema("demo.copy", "1.0"));
  EXPECT_EQ(Settings::new_("demo.copy").get_string("name"), "copied");
  // The write to the copy left the template's value alone.
  EXPECT_EQ(Settings::new_("demo.main").get_string("name"), "orvet");
  // demo.copy exists by now, and extending onto an existing id is an error, not an overwrite.
  EXPECT_THROW(Settings::new_extends("demo.main", "demo.copy", "1.0"), std::runtime_error);
}

TEST_F(OvsettingsStore, ChildrenAreOwnedOnTheirOwn) {
  auto parent = Settings::new_("demo.main");
  // Only direct children are listed, by their last segment, so demo.main.child.deep does not
  // appear.
  EXPECT_EQ(parent.list_children(), Strings{"child"});
  EXPECT_EQ(parent.get_child("none"), std::nullopt);

  auto child = parent.get_child("child");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->get_id(), "demo.main.child");
  EXPECT_TRUE(child->is_open() && !child->is_view());
  // The child holds a handle of its own: releasing the parent leaves it usable, and the second
  // half checks the reverse.
  parent.destroy();
  EXPECT_EQ(child->get_int("x"), 1);

  auto again = Settings::new_("demo.main");
  auto second = again.get_child("child");
  second->destroy();
  EXPECT_EQ(again.get_int("count"), 3);
}

TEST_F(OvsettingsStore, ReleasedObjectRefusesCallsAndReleasesOnce) {
  auto s = Settings::new_("demo.main");
  s.destroy();
  EXPECT_FALSE(s.is_open());
  // A repeated destroy does nothing. Other calls on a released object throw logic_error, unlike
  // the runtime_error of a failed open.
  s.destroy();
  EXPECT_THROW(s.get_string("name"), std::logic_error);
  EXPECT_THROW(s.set_int("count", 1), std::logic_error);
  EXPECT_THROW(s.connect_changed([](Settings&, const std::string&, void*) {}), std::logic_error);

  // A moved-from object holds nothing; the new owner releases the handle.
  auto a = Settings::new_("demo.main");
  Settings b = std::move(a);
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(b.get_int("count"), 3);
}

TEST_F(OvsettingsStore, ListingsKeepAbsentApartFromEmpty) {
  EXPECT_EQ(list_applications(), (Strings{"demo", "other"}));
  EXPECT_EQ(list_versions("demo"), (Strings{"1.0", "2.0"}));
  EXPECT_EQ(list_versions("none"), std::nullopt);
  EXPECT_EQ(list_schemas("demo", "1.0"),
            (Strings{"demo.main", "demo.main.child", "demo.main.child.deep"}));
  // For the same unknown application list_schemas reports absence, while get_all_schemas folds it
  // into an empty list. Callers that need the difference must use the former.
  EXPECT_EQ(list_schemas("velm-default_deploy", "1.0"), std::nullopt);
  EXPECT_EQ(get_all_schemas("velm-default_deploy", "1.0"), Strings{});
  EXPECT_EQ(get_all_schemas("other", "1.0"), Strings{"other.group"});
  EXPECT_TRUE(is_schema("demo.main.child", "1.0"));
  EXPECT_FALSE(is_schema("demo.main.child", "2.0"));
}

// ---- Metadata

TEST_F(OvsettingsStore, SchemaAndKeyMetadata) {
  auto s = Settings::new_("demo.main");
  EXPECT_EQ(s.get_schema_summary(), "主配置");
  EXPECT_EQ(s.get_schema_description(), "The main group");
  // Keys come back in the order they were declared, not sorted.
  EXPECT_EQ(s.list_keys(), (Strings{"flag", "ratio", "level", "count", "i32", "i64", "u32", "u64",
                                    "name", "tags", "locked", "empty"}));
  EXPECT_EQ(s.get_type("tags"), "as");
  EXPECT_EQ(s.get_type("level"), "s");
  EXPECT_EQ(s.get_type("none"), std::nullopt);
  EXPECT_EQ(s.get_summary("name"), "名称");
  EXPECT_EQ(s.get_description("name"), "The name");
  // A key declared without a summary gives an empty text, while an unknown key's type or an
  // undeclared range gives nullopt.
  EXPECT_EQ(s.get_summary("flag"), "");
  // Ranges come back as text in two shapes: "min,max" for numbers and a brace list of nick and
  // number for enums.
  EXPECT_EQ(s.get_range("count"), "0,10");
  EXPECT_EQ(s.get_range("level"), "{low : 0, high : 1}");
  EXPECT_EQ(s.get_range("name"), std::nullopt);
  EXPECT_TRUE(s.has_key("name"));
  EXPECT_FALSE(s.has_key("none"));
  EXPECT_TRUE(s.is_writable("name"));
  EXPECT_FALSE(s.is_writable("locked"));
}

// ---- Reading

TEST_F(OvsettingsStore, TypedReadsAndTheirDefaults) {
  auto s = Settings::new_("demo.main");
  EXPECT_DOUBLE_EQ(s.get_double("ratio"), 0.5);
  // An enum key is stored as its nick, so the same value reads as 0 here and as "low" through
  // get_string.
  EXPECT_EQ(s.get_enum("level"), 0);
  EXPECT_EQ(s.get_string("level"), "low");
  EXPECT_EQ(s.get_string("empty"), std::string());
  EXPECT_EQ(s.get_string("count"), std::nullopt);  // the library answers another type with null
  // The stored list is a, an empty text, b. The typed read drops the empty entry, while get_value
  // below shows that the store still has it.
  EXPECT_EQ(s.get_strv("tags"), (Strings{"a", "b"}));
  EXPECT_EQ(s.get_strv("name"), std::nullopt);
  EXPECT_EQ(s.get_value("tags"), "['a', '', 'b']");
  EXPECT_EQ(s.get_value("name"), "'orvet'");
  EXPECT_EQ(s.get_value("none"), std::nullopt);

  // Current values are moved away from the defaults first, otherwise the default getters could
  // return the current value unnoticed.
  ASSERT_TRUE(s.set_string("name", "changed"));
  ASSERT_TRUE(s.set_enum("level", 1));
  EXPECT_EQ(s.get_string("name"), "changed");
  EXPECT_EQ(s.get_default_string("name"), "orvet");
  EXPECT_EQ(s.get_default_value("name"), "'orvet'");
  EXPECT_EQ(s.get_enum("level"), 1);
  EXPECT_EQ(s.get_default_enum("level"), 0);
  EXPECT_EQ(s.get_default_strv("tags"), (Strings{"a", "b"}));
}

// ---- Writing

TEST_F(OvsettingsStore, IntegersAreCutToTheCWidths) {
  auto s = Settings::new_("demo.main");
  // One more than the largest 32-bit signed value. Its low 32 bits are the sign bit alone, so it
  // reads back as the minimum.
  constexpr std::int64_t two31 = std::int64_t{1} << 31;
  ASSERT_TRUE(s.set_int("i32", two31));
  EXPECT_EQ(s.get_int("i32"), std::numeric_limits<std::int32_t>::min());
  // Only the low 32 bits survive: 2^32 + 5 becomes 5.
  ASSERT_TRUE(s.set_int("i32", (std::int64_t{1} << 32) + 5));
  EXPECT_EQ(s.get_int("i32"), 5);
  // Minus one has all bits set, which an unsigned key reads as its maximum.
  ASSERT_TRUE(s.set_uint("u32", -1));
  EXPECT_EQ(s.get_uint("u32"), std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(s.set_uint64("u64", -1));
  EXPECT_EQ(s.get_uint64("u64"), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(s.set_int64("i64", std::uint64_t{1} << 63));
  EXPECT_EQ(s.get_int64("i64"), std::numeric_limits<std::int64_t>::min());
  // All bits set read through the signed getters as -1.
  ASSERT_TRUE(s.set_int("i32", std::numeric_limits<std::uint32_t>::max()));
  EXPECT_EQ(s.get_int("i32"), -1);
  ASSERT_TRUE(s.set_int64("i64", std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(s.get_int64("i64"), -1);
  // Written as -1 above, the value prints as 2^64 - 1, so the library holds it as unsigned.
  EXPECT_EQ(s.get_value("u64"), "18446744073709551615");
}

TEST_F(OvsettingsStore, StringListsCrossWithEmptyAndAbsentEntries) {
  auto s = Settings::new_("demo.main");
  ASSERT_TRUE(s.set_strv("tags", Strings{"x", "", "y"}));
  EXPECT_EQ(s.get_value("tags"), "['x', '', 'y']");  // the empty text reached the library
  EXPECT_EQ(s.get_strv("tags"), (Strings{"x", "y"}));
  // The absent entry crosses as a null pointer, which ends a C string array, so "b" behind it is
  // lost and only "a" is stored.
  ASSERT_TRUE(s.set_strv("tags", std::vector<std::optional<std::string>>{"a", std::nullopt, "b"}));
  EXPECT_EQ(s.get_strv("tags"), Strings{"a"});
  ASSERT_TRUE(s.set_strv("tags", Strings{}));
  EXPECT_EQ(s.get_strv("tags"), Strings{});
  // The bad entry is found before anything is handed over, so the valid "ok" is not stored and the
  // list stays empty.
  EXPECT_THROW(s.set_strv("tags", Strings{"ok", "\xff"}), EncodingError);
  EXPECT_EQ(s.get_strv("tags"), Strings{});
}

TEST_F(OvsettingsStore, LibraryRefusalsComeBackAsFalse) {
  auto s = Settings::new_("demo.main");
  // The setters run while this array is being initialized, in row order; the loop afterwards only
  // inspects their results. The limits come from the fixture: count allows 0 to 10 and ratio 0 to
  // 1.
  struct Case {
    const char* what;
    bool result;
  } cases[] = {
      {"out of range", s.set_int("count", 11)},
      {"read-only key", s.set_string("locked", "x")},
      {"missing key", s.set_string("none", "x")},
      {"other type", s.set_int("name", 1)},
      {"unknown nick", s.set_string("level", "medium")},
      {"unknown enum number", s.set_enum("level", 7)},
      {"unparsable data text", s.set_value("count", "'three'")},
      {"data text out of range", s.set_value("ratio", "1.5")},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.result) << c.what;
  // Refused writes leave the old values in place.
  EXPECT_EQ(s.get_int("count"), 3);
  EXPECT_EQ(s.get_string("locked"), "fixed");
}

TEST_F(OvsettingsStore, DataTextsRangeCheckAndReset) {
  auto s = Settings::new_("demo.main");
  // The upper bound belongs to the range. Candidates are data texts, so a string needs its own
  // quotes inside the C++ literal.
  EXPECT_TRUE(s.range_check("count", "10"));
  EXPECT_FALSE(s.range_check("count", "11"));
  EXPECT_TRUE(s.range_check("level", "'high'"));
  EXPECT_FALSE(s.range_check("level", "'medium'"));

  ASSERT_TRUE(s.set_value("count", "7"));
  // After C++ unescaping the library receives 'it\'s', and its own parser then removes the quotes
  // and the backslash.
  ASSERT_TRUE(s.set_value("name", "'it\\'s'"));
  ASSERT_TRUE(s.set_value("tags", "['p', 'q']"));
  // The integer widens to double, so the value later prints as 1.0 and not 1.
  ASSERT_TRUE(s.set_double("ratio", 1));
  ASSERT_TRUE(s.set_boolean("flag", false));
  EXPECT_EQ(s.get_int("count"), 7);
  EXPECT_EQ(s.get_string("name"), "it's");
  EXPECT_EQ(s.get_strv("tags"), (Strings{"p", "q"}));
  EXPECT_EQ(s.get_value("ratio"), "1.0");
  EXPECT_FALSE(s.get_boolean("flag"));
  EXPECT_TRUE(s.get_default_boolean("flag"));

  // Removes the user's 7, so the schema default of 3 shows again.
  s.reset("count");
  s.reset("none");  // refused quietly
  EXPECT_EQ(s.get_int("count"), 3);
}

// ---- The user layer on disk

TEST_F(OvsettingsStore, UserValuesAreSavedAndReloaded) {
  auto s = Settings::new_("demo.main");
  ASSERT_TRUE(s.set_int("count", 9));
  // No explicit save is needed: a successful set has already written the user file, laid out by
  // version, group and key.
  auto saved = json::parse(test::read_file(dir_ / "user.json"));
  EXPECT_EQ(saved["values"]["1.0"]["demo.main"]["count"], 9);

  saved["values"]["1.0"]["demo.main"]["count"] = 4;
  test::write_file(dir_ / "user.json", saved.dump());
  EXPECT_EQ(s.get_int("count"), 9);  // read at load, not per call
  // The handle opened before the reload stays valid and sees the new values.
  reload();
  EXPECT_EQ(s.get_int("count"), 4);

  // A user file that does not parse is kept as it is: writes are refused, defaults are read.
  test::write_file(dir_ / "user.json", "{broken");
  reload();
  EXPECT_EQ(s.get_int("count"), 3);
  EXPECT_FALSE(s.set_int("count", 5));
  // Refusing the write is what preserves the damaged file; saving would have replaced it with the
  // new value alone.
  EXPECT_EQ(test::read_file(dir_ / "user.json"), "{broken");
}

TEST_F(OvsettingsStore, SaveUserConfigureWritesOneFilePerApplication) {
  ASSERT_TRUE(Settings::new_("demo.main").set_string("name", "saved"));
  TempDir out;
  // The conf directory does not exist yet, so the call has to create it.
  ASSERT_TRUE(save_user_configure((out / "conf").string()));
  auto demo = json::parse(test::read_file(out / "conf/demo.json"));
  EXPECT_EQ(demo["versions"]["1.0"]["demo.main"]["name"], "saved");
  // Nobody set this value: the export holds schema defaults as well as user values, and other.json
  // appears although that application has no user values.
  EXPECT_EQ(demo["versions"]["2.0"]["demo.main"]["flag"], false);
  EXPECT_TRUE(std::filesystem::exists(out / "conf/other.json"));

  // A regular file stands where the directory is wanted, which gives false and not an exception.
  test::write_file(out / "file", "");
  EXPECT_FALSE(save_user_configure((out / "file").string()));
}

// ---- Change notification

struct Heard {
  // Callbacks may run on a thread other than the one calling take(), so both sides lock.
  std::mutex mutex;
  std::vector<std::string> keys;

  Settings::Callback recorder() {
    // Captures this, so the Heard object must still exist whenever a change can reach the
    // callback. It also checks that the callback gets a view and, with no user data given, a null
    // pointer.
    return [this](Settings& view, const std::string& key, void* user_data) {
      EXPECT_TRUE(view.is_view());
      EXPECT_EQ(user_data, nullptr);
      std::lock_guard lock(mutex);
      keys.push_back(key);
    };
  }
  Strings take() {
    std::lock_guard lock(mutex);
    // Empties the list as it returns it, so each call covers only what was heard since the last
    // one.
    return std::exchange(keys, {});
  }
};

TEST_F(OvsettingsStore, CallbacksOnSetAndResetPerKeyOrForAll) {
  auto s = Settings::new_("demo.main");
  Heard all, count, empty_key;
  s.connect_changed(all.recorder());
  s.connect_changed(count.recorder(), "count");
  s.connect_changed(empty_key.recorder(), "");  // same as all keys

  // Three of the six calls below notify: the first set, the set through the second handle and the
  // first reset. The repeated reset, the refused 50 and the write to version 2.0 change nothing in
  // this group, hence count, name, count.
  ASSERT_TRUE(s.set_int("count", 5));
  ASSERT_TRUE(Settings::new_("demo.main").set_string("name", "x"));  // through another handle
  s.reset("count");
  s.reset("count");  // nothing left to reset
  EXPECT_FALSE(s.set_int("count", 50));
  ASSERT_TRUE(Settings::new_("demo.main", "2.0").set_boolean("flag", true));  // another group

  EXPECT_EQ(all.take(), (Strings{"count", "name", "count"}));
  EXPECT_EQ(count.take(), (Strings{"count", "count"}));
  EXPECT_EQ(empty_key.take(), (Strings{"count", "name", "count"}));
}

TEST_F(OvsettingsStore, ReloadTellsWhatChangedOnDisk) {
  auto s = Settings::new_("demo.main");
  Heard heard;
  s.connect_changed(heard.recorder());
  // The file is changed behind the library's back, so only the comparison made by the reload can
  // reveal it; unchanged keys are not reported.
  store_.set_user_value("1.0", "demo.main", "name", "from disk").write();
  reload();
  EXPECT_EQ(heard.take(), Strings{"name"});
  EXPECT_EQ(s.get_string("name"), "from disk");
}

// A listener that reloads the store must not pull the key's name from under the listeners after
// it.
TEST_F(OvsettingsStore, CallbackThatReloadsLeavesTheKeyForTheNextListener) {
  auto s = Settings::new_("demo.main");
  Heard heard;
  // Connected first, so that it runs ahead of the recorder and the reload happens in the middle of
  // a delivery.
  s.connect_changed([](Settings&, const std::string&, void*) { reload(); });
  s.connect_changed(heard.recorder());
  ASSERT_TRUE(s.set_int("count", 4));
  s.reset("count");
  // One entry for the set and one for the reset: the nested reload finds the files already up to
  // date and reports nothing more.
  EXPECT_EQ(heard.take(), (Strings{"count", "count"}));
}

TEST_F(OvsettingsStore, NoCallbackAfterDestroy) {
  Heard heard;
  auto s = Settings::new_("demo.main");
  s.connect_changed(heard.recorder());
  s.destroy();
  ASSERT_TRUE(Settings::new_("demo.main").set_int("count", 1));
  EXPECT_EQ(heard.take(), Strings{});
}

TEST_F(OvsettingsStore, ThrowingCallbackIsReportedAndLaterOnesStillRun) {
  auto s = Settings::new_("demo.main");
  int calls = 0;
  // The exception must not escape into the library or the setter. It goes to stderr, the set still
  // succeeds, and the connection stays, so the second change calls it again.
  s.connect_changed([&](Settings&, const std::string&, void*) {
    ++calls;
    throw std::runtime_error("callback broke");
  });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(s.set_int("count", 1));
  ASSERT_TRUE(s.set_int("count", 2));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 2);
  EXPECT_NE(err.find("callback broke"), std::string::npos) << err;
}

TEST_F(OvsettingsStore, ViewsNeverReleaseTheHandle) {
  auto s = Settings::new_("demo.main");
  Heard heard, through_view;
  s.connect_changed([&](Settings& view, const std::string& key, void*) {
    EXPECT_EQ(view.get_id(), "demo.main");
    // Connects on the first change only, so that the later change to name is heard once and not
    // twice.
    if (key == "count") view.connect_changed(through_view.recorder(), "name");
    // Destroying a view lets go of the view alone. If it closed the owner's handle, the second set
    // and the read after it would throw.
    view.destroy();
  });
  s.connect_changed(heard.recorder());
  ASSERT_TRUE(s.set_int("count", 1));
  ASSERT_TRUE(s.set_string("name", "n"));
  EXPECT_EQ(s.get_int("count"), 1);
  EXPECT_EQ(heard.take(), (Strings{"count", "name"}));
  EXPECT_EQ(through_view.take(), Strings{"name"});

  // The connection made through a view ends with the owner's handle.
  s.destroy();
  ASSERT_TRUE(Settings::new_("demo.main").set_string("name", "m"));
  EXPECT_EQ(through_view.take(), Strings{});
}

TEST_F(OvsettingsStore, DestroyWaitsForACallbackInFlight) {
  auto s = Settings::new_("demo.main");
  std::atomic<bool> entered = false, finished = false;
  s.connect_changed([&](Settings& view, const std::string&, void*) {
    entered = true;
    // Keeps the callback running long enough for the main thread to reach destroy() while it is
    // still in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(view.get_int("count"), 8);  // the handle is still open
    finished = true;
  });
  std::thread writer([] { Settings::new_("demo.main").set_int("count", 8); });
  // Bounds the wait, so a callback that never comes fails the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!entered && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  if (!entered) {
    // FAIL returns from the test, and destroying a thread that is still joinable would terminate
    // the process.
    writer.join();
    FAIL() << "the callback never ran";
  }
  // Has to block until the callback returns; an early return would leave finished false and close
  // the handle under the view.
  s.destroy();
  EXPECT_TRUE(finished);
  writer.join();
}

TEST_F(OvsettingsStore, CallbackMayDestroyItsOwner) {
  auto s = std::make_unique<Settings>(Settings::new_("demo.main"));
  int calls = 0;
  s->connect_changed([&](Settings&, const std::string&, void*) {
    ++calls;
    // Here destroy() runs inside the very callback it would otherwise wait for, so it must
    // recognise that case or deadlock. The connection ends with it, and the second change goes
    // unheard.
    s->destroy();
  });
  ASSERT_TRUE(Settings::new_("demo.main").set_int("count", 1));
  ASSERT_TRUE(Settings::new_("demo.main").set_int("count", 2));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(s->is_open());
}

// ---- The deployment fixture, as the deployment reader walks it

TEST_F(OvsettingsStore, DeploymentFixtureServesTheDeploymentReader) {
  TempDir deploy;
  // Writes a second store in its own directory. After the reload it replaces the one from SetUp,
  // as the demo applications are gone from the listing.
  OvconfFixture(deploy.path()).add_deployment().write();
  reload();
  auto apps = list_applications();
  ASSERT_TRUE(apps);
  EXPECT_EQ(*apps, (Strings{"orvet-velm-deploy", "velm-deploy-fonts"}));
  EXPECT_EQ(list_versions("orvet-velm-deploy"), Strings{"1.0"});
  EXPECT_EQ(get_all_schemas("orvet-velm-deploy", "1.0"),
            (Strings{"orvet-velm-deploy.e7", "orvet-velm-deploy.e7u1", "orvet-velm-deploy.e8"}));
  {
    auto g = Settings::new_("orvet-velm-deploy.e7u1", "1.0");
    EXPECT_EQ(g.get_strv("clear_list"), (Strings{"fcitx-frontend-qt5", "ovui-theme"}));
    EXPECT_EQ(g.get_string("mapping_rules"), "custom");
  }
  auto e8 = Settings::new_("velm-deploy-fonts.e8", "1.0");
  // host_path is a list in this group but a single string in e7u1, so a reader has to ask for the
  // type before choosing a getter.
  EXPECT_EQ(e8.get_type("host_path"), "as");
  EXPECT_EQ(e8.get_strv("host_path"), (Strings{"/usr/share/themes", "/opt/system/share/themes"}));
  auto e7u1 = Settings::new_("velm-deploy-fonts.e7u1", "1.0");
  EXPECT_EQ(e7u1.get_type("host_path"), "s");
  EXPECT_TRUE(e7u1.get_boolean("by_file"));
  EXPECT_EQ(e7u1.get_string("mapping_rules"), "host-only");
  // The version is left out, so this opens 1.0.
  EXPECT_FALSE(Settings::new_("velm-deploy-fonts.e7u1.off").get_boolean("by_file"));
}

}  // namespace
}  // namespace velm::ovconf
