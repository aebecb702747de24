// The binding's boundary without the library: text and array conversions, the library lookup,
// the load error text and the overloads refused at compile time.
#include "ovconf/ovsettings/library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ovconf/ovsettings/ovsettings.h"

namespace velm::ovconf {
namespace {

using Strings = std::vector<std::string>;

// ---- Conversions

TEST(OvsettingsConvert, TextsCrossBothWays) {
  // An absent text and an empty one stay distinct in both directions: nullopt stands for a null
  // pointer, while "" comes back as a present, empty string.
  EXPECT_EQ(_to_c_str(std::nullopt), std::nullopt);
  EXPECT_EQ(_to_c_str(std::string("配置")), "配置");
  // The byte 0xff occurs nowhere in UTF-8, so the text is refused before it can cross; below, 0xc3
  // opens a two-byte sequence that 0x28 cannot continue.
  EXPECT_THROW(_to_c_str(std::string("\xff")), EncodingError);

  EXPECT_EQ(_to_py_str(nullptr), std::nullopt);
  EXPECT_EQ(_to_py_str(""), std::string());
  EXPECT_EQ(_to_py_str("值"), "值");
  EXPECT_THROW(_to_py_str("\xc3\x28"), DecodingError);
}

struct ArrayCase {
  const char* name;
  // The function under test receives no length, so each row must contain a nullptr to end the
  // walk.
  std::vector<const char*> entries;  // copied into a char** as they stand
  std::optional<Strings> expected;
};

class OvsettingsArray : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(OvsettingsArray, Unwraps) {
  const auto& c = GetParam();
  std::vector<std::string> storage;
  // A null entry gets an empty placeholder, so that storage[i] keeps lining up with entries[i].
  for (const char* e : c.entries) storage.emplace_back(e ? e : "");
  // Pointers are taken only once storage is complete: growing the vector could move the strings
  // and leave earlier pointers dangling.
  std::vector<char*> array;
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    array.push_back(c.entries[i] ? storage[i].data() : nullptr);
  }
  EXPECT_EQ(_unwrap_str_array(array.data()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OvsettingsArray,
    ::testing::Values(ArrayCase{"empty_entry_skipped", {"a", "", "b", nullptr}, Strings{"a", "b"}},
                      ArrayCase{"terminator_only", {nullptr}, Strings{}},
                      ArrayCase{"all_empty", {"", "", nullptr}, Strings{}},
                      ArrayCase{"stops_at_first_null", {"x", nullptr, "y", nullptr}, Strings{"x"}},
                      ArrayCase{"order_kept", {"c", "a", "b", nullptr}, Strings{"c", "a", "b"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(OvsettingsArray, NullArrayIsAbsentAndBadEntryFailsWhole) {
  EXPECT_EQ(_unwrap_str_array(nullptr), std::nullopt);
  // The bytes e2 82 begin a three-byte sequence that never ends. The valid "ok" before them is not
  // returned as a partial list; the whole call throws.
  std::string good = "ok", bad = "\xe2\x82";
  char* array[] = {good.data(), bad.data(), nullptr};
  EXPECT_THROW(_unwrap_str_array(array), DecodingError);
}

// ---- Lookup

struct CandidateCase {
  const char* name;
  // Empty when the linker cache offered no suitable name.
  std::string cached;
  std::string machine;
  std::string expected;
};

class OvsettingsCandidate : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(OvsettingsCandidate, OneCandidate) {
  const auto& c = GetParam();
  EXPECT_EQ(detail::choose_candidate(c.cached, c.machine), c.expected);
}

// A cached name wins over the machine. Without one, the listed machines give a full path under
// their own directory, and the rest fall back to the bare library name. The match is
// case-sensitive, so AARCH64 counts as unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, OvsettingsCandidate,
    ::testing::Values(
        CandidateCase{"cached_name_wins", "libovconf2.so.1", "x86_64", "libovconf2.so.1"},
        CandidateCase{"x86_64", "", "x86_64", "/usr/lib/x86_64-linux-gnu/libovconf2.so"},
        CandidateCase{"aarch64", "", "aarch64", "/usr/lib/aarch64-linux-gnu/libovconf2.so"},
        CandidateCase{"loongarch64", "", "loongarch64",
                      "/usr/lib/loongarch64-linux-gnu/libovconf2.so"},
        CandidateCase{"sw_64", "", "sw_64", "/usr/lib/sw_64-linux-gnu/libovconf2.so"},
        CandidateCase{"riscv64", "", "riscv64", "libovconf2.so"},
        CandidateCase{"upper_case_is_unknown", "", "AARCH64", "libovconf2.so"}),
    [](const auto& row) { return std::string(row.param.name); });

// A glibc-ld.so.cache1.1 image: 48-byte header, 24-byte entries, then the strings.
std::string cache_image(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string head(48, '\0'), table, strings;
  // The magic and version fill exactly 20 bytes, without a terminator, and the entry count follows
  // directly at offset 20. The rest of the header stays zero.
  std::memcpy(head.data(), "glibc-ld.so.cache1.1", 20);
  auto n = static_cast<std::uint32_t>(entries.size());
  std::memcpy(head.data() + 20, &n, 4);
  // String offsets count from the start of the image, so the whole table must be sized first: two
  // entries put the strings at 48 + 2 * 24 = 96.
  const std::size_t strings_at = 48 + entries.size() * 24;
  for (const auto& [name, path] : entries) {
    std::string entry(24, '\0');
    // The flags are the same for all entries, so only the name and the caller's predicate can tell
    // them apart.
    std::int32_t flags = 0x303;
    // Each offset is taken just before its text is appended. With the single entry libovconf2.so.1
    // the key is 72, and the value is 72 + 15 characters + 1 null = 88.
    auto key = static_cast<std::uint32_t>(strings_at + strings.size());
    strings += name + '\0';
    auto value = static_cast<std::uint32_t>(strings_at + strings.size());
    strings += path + '\0';
    std::memcpy(entry.data(), &flags, 4);
    std::memcpy(entry.data() + 4, &key, 4);
    std::memcpy(entry.data() + 8, &value, 4);
    table += entry;
  }
  return head + table + strings;
}

TEST(OvsettingsCache, FirstSuitableEntryOfTheRightName) {
  // The first entry only shares a prefix with the library, the second has the right name but an
  // unsuitable path, and the third is the one taken.
  auto image = cache_image({{"libovconf2-extra.so.1", "/usr/lib/a/libovconf2-extra.so.1"},
                            {"libovconf2.so.1", "/usr/lib/foreign/libovconf2.so.1"},
                            {"libovconf2.so.1", "/usr/lib/native/libovconf2.so.1"},
                            {"libovconf2.so", "/usr/lib/native/libovconf2.so"}});
  auto native = [](const std::string& p) { return p.rfind("/usr/lib/native/", 0) == 0; };
  EXPECT_EQ(detail::cached_name_from(image, native), "libovconf2.so.1");
  // When the predicate refuses all paths the result is empty, which choose_candidate takes as no
  // cached name.
  EXPECT_EQ(detail::cached_name_from(image, [](const std::string&) { return false; }), "");
}

TEST(OvsettingsCache, TheFileOfTheNameWhenItIsTheOnlyOne) {
  auto native = [](const std::string& p) { return p.rfind("/usr/lib/native/", 0) == 0; };
  // The file is given only when a single entry carries the chosen name. A second one blanks it
  // even if the predicate refuses that entry, but an entry under another name does not count.
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    const char* name;
    const char* file;
  } rows[] = {
      {"one file",
       {{"libovconf2.so.1", "/usr/lib/native/libovconf2.so.1"}},
       "libovconf2.so.1",
       "/usr/lib/native/libovconf2.so.1"},
      {"another name after it",
       {{"libovconf2.so.1", "/usr/lib/native/libovconf2.so.1"},
        {"libovconf2.so", "/usr/lib/native/libovconf2.so"}},
       "libovconf2.so.1",
       "/usr/lib/native/libovconf2.so.1"},
      {"a second file of the name, unsuitable",
       {{"libovconf2.so.1", "/usr/lib/foreign/libovconf2.so.1"},
        {"libovconf2.so.1", "/usr/lib/native/libovconf2.so.1"}},
       "libovconf2.so.1",
       ""},
      {"a second suitable file of the name",
       {{"libovconf2.so.1", "/usr/lib/native/libovconf2.so.1"},
        {"libovconf2.so.1", "/usr/lib/native/x/libovconf2.so.1"}},
       "libovconf2.so.1",
       ""},
      {"none suitable", {{"libovconf2.so.1", "/usr/lib/foreign/libovconf2.so.1"}}, "", ""},
  };
  for (const auto& row : rows) {
    const auto choice = detail::cached_choice_from(cache_image(row.entries), native);
    EXPECT_EQ(choice.name, row.name) << row.what;
    EXPECT_EQ(choice.file, row.file) << row.what;
  }
}

TEST(OvsettingsCache, OnlyTheLibraryNameWithNumericSuffixes) {
  // The accepted form is the library name followed by zero or more groups of a dot and ASCII
  // digits. The last row ends in an Arabic-Indic digit, which is not accepted.
  const struct {
    const char* name;
    bool taken;
  } cases[] = {
      {"libovconf2.so", true},    {"libovconf2.so.1", true},   {"libovconf2.so.1.0.12", true},
      {"libovconf2.so.", false},  {"libovconf2.so.1.", false}, {"libovconf2.so.1a", false},
      {"libovconf2.so.x", false}, {"libovconf2.so..1", false}, {"libovconf2.sox", false},
      {"libovconf2.so2", false},  {"xlibovconf2.so.1", false}, {"libovconf2.so.١", false},
  };
  auto any = [](const std::string&) { return true; };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::cached_name_from(cache_image({{c.name, "/x/lib"}}), any),
              c.taken ? c.name : "")
        << c.name;
  }
}

TEST(OvsettingsCache, UnknownOrDamagedImageGivesNothing) {
  auto any = [](const std::string&) { return true; };
  EXPECT_EQ(detail::cached_name_from("", any), "");
  EXPECT_EQ(detail::cached_name_from("ld.so-1.7.0 old format", any), "");
  auto image = cache_image({{"libovconf2.so.1", "/x/libovconf2.so.1"}});
  // Sixty bytes keep the 48-byte header, which still announces one entry, but only 12 of that
  // entry's 24 bytes, so the count cannot be relied on alone.
  EXPECT_EQ(detail::cached_name_from(image.substr(0, 60), any), "");
}

TEST(OvsettingsCache, ElfMachineOfSelf) {
  // The running test binary necessarily matches itself. A text file has no ELF header and a
  // missing file cannot be read; both answer false instead of throwing.
  EXPECT_TRUE(detail::same_machine_as_self("/proc/self/exe"));
  EXPECT_FALSE(detail::same_machine_as_self("/etc/hostname"));
  EXPECT_FALSE(detail::same_machine_as_self("/nonexistent/libovconf2.so.1"));
}

TEST(OvsettingsLoadError, FourLinesWithoutTrailingNewline) {
  // The first line names libovconf2.so whatever was tried; the candidate appears only in the
  // second.
  EXPECT_EQ(detail::import_error_text("libovconf2.so.1", "boom"),
            "无法加载共享库 libovconf2.so\n"
            "尝试的路径: libovconf2.so.1\n"
            "错误: boom\n"
            "请确保已安装orvetSDK配置模块");
}

// ---- Overloads refused at compile time

template <class T>
concept SetsInt = requires(const Settings& s, T v) {
  // A call that does not compile makes the concept false instead of breaking the build, which lets
  // the refusals be asserted below.
  s.set_int("k", v);
};
template <class T>
concept SetsUint64 = requires(const Settings& s, T v) {
  s.set_uint64("k", v);
};
template <class T>
concept SetsEnum = requires(const Settings& s, T v) {
  s.set_enum("k", v);
};
template <class T>
concept SetsBoolean = requires(const Settings& s, T v) {
  s.set_boolean("k", v);
};

static_assert(SetsInt<int> && SetsInt<long long> && SetsInt<unsigned long>);
// bool and double would convert to an integer implicitly, so these refusals have to come from the
// overload set itself.
static_assert(!SetsInt<bool> && !SetsInt<double> && !SetsInt<const char*>);
static_assert(SetsUint64<int> && !SetsUint64<bool>);
static_assert(SetsEnum<int> && !SetsEnum<bool>);
// A pointer converts to bool implicitly, so without the refusal a text would be stored as true.
static_assert(SetsBoolean<bool> && !SetsBoolean<const char*> && !SetsBoolean<int>);

}  // namespace
}  // namespace velm::ovconf
