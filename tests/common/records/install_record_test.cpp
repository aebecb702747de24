// The record kinds of install.json: bytes of each kind against python3's json.dump(indent=4) of
// the document it stands for, and the typed view of every kind.
#include "common/records/install_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/json/json.h"
#include "support/support.h"

namespace velm::records {
namespace {

using ::testing::ElementsAre;

// python3's bytes for the JSON text `doc`.
std::string python_dump(const test::TempDir& dir, const std::string& doc) {
  // The text reaches python3 through a file and is parsed there. json.load keeps the order of the
  // keys, so a key out of place in a built record shows up as a difference in the bytes.
  test::write_file(dir / "doc.json", doc);
  return test::python(dir,
                      "import json, sys\n"
                      "sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), indent=4))\n",
                      (dir / "doc.json").string());
}

InstallRecord sample() {
  InstallRecord r;
  r.version = "1:2.0-1";
  r.base_env = "e7u1";
  r.package_size = "1024";
  r.path = "/opt/velm-applications/e7u1";
  r.driver = true;
  r.file = {"/usr/share/applications/tool.desktop", "/usr/bin/t\xC3\xA9l"};
  r.container_file = {"/opt/velm-applications/e7u1/upper/usr/bin/tool"};
  r.desktop_files = {"/usr/share/applications/tool.desktop"};
  return r;
}

// Comparing dumped text rather than parsed values makes key order, nulls and escapes part of the
// check. Each row pairs a built record with one line of JSON that python_dump lays out with the
// same indent.
TEST(InstallRecord, EveryKindHasItsKeysInTheirOrder) {
  // kos is optional: set, it adds a last "kos" key to the package record; unset, the key is left
  // out, as the first row shows.
  InstallRecord with_kos = sample();
  with_kos.kos = std::vector<std::string>{"m/1.0: added"};
  // A version that is not set must come out as null, with its key still present.
  InstallRecord unknown = sample();
  unknown.version.reset();
  InstallRecord dkms;
  dkms.path = "/opt/velm-applications/shadow";
  dkms.base_env = "shadow";
  dkms.dkms = true;
  dkms.kos = std::vector<std::string>{"a/1: added", "b/2: added"};
  struct Row {
    const char* name;
    Json built;
    std::string doc;
  };
  // Shared by the two package rows only. The owner row spells these keys out because its
  // package_size is null.
  const std::string common =
      R"("upgrade": false, "base_env": "e7u1", "package_size": "1024", "path": "/opt/velm-applications/e7u1", "driver": true, "dkms": false, )";
  const std::string files =
      R"("file": ["/usr/share/applications/tool.desktop", "/usr/bin/t\u00e9l"], )";
  // The owner row starts from the same sample as the package rows but differs on purpose:
  // package_size is null although the sample has "1024", container_file is an empty text instead
  // of a list, and desktop_files repeats both paths of file. The dkms row without lines shows that
  // an unset kos is written there as an empty list, not left out.
  const std::vector<Row> rows = {
      {"package", package_record(sample()),
       R"({"version": "1:2.0-1", )" + common + files +
           R"("container_file": ["/opt/velm-applications/e7u1/upper/usr/bin/tool"], "desktop_files": ["/usr/share/applications/tool.desktop"]})"},
      {"package with kos", package_record(with_kos),
       R"({"version": "1:2.0-1", )" + common + files +
           R"("container_file": ["/opt/velm-applications/e7u1/upper/usr/bin/tool"], "desktop_files": ["/usr/share/applications/tool.desktop"], "kos": ["m/1.0: added"]})"},
      {"owner", owner_record(unknown),
       R"({"version": null, "upgrade": false, "base_env": "e7u1", "package_size": null, "path": "/opt/velm-applications/e7u1", "driver": true, "dkms": false, )" +
           files +
           R"("container_file": "", "desktop_files": ["/usr/share/applications/tool.desktop", "/usr/bin/t\u00e9l"]})"},
      {"dkmsContainer", dkms_container_record(dkms),
       R"({"path": "/opt/velm-applications/shadow", "base_env": "shadow", "upgrade": false, "driver": false, "dkms": true, "file": [], "container_file": [], "kos": ["a/1: added", "b/2: added"]})"},
      {"dkmsContainer without lines", dkms_container_record(InstallRecord{}),
       R"({"path": "", "base_env": "", "upgrade": false, "driver": false, "dkms": false, "file": [], "container_file": [], "kos": []})"},
      {"shadowDriver", shadow_driver_record("/opt/velm-applications/shadow"),
       R"({"path": "/opt/velm-applications/shadow", "base_env": "shadow", "upgrade": false, "driver": true, "file": [], "container_file": []})"},
  };
  test::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json_dumps(row.built), python_dump(dir, row.doc));
  }
}

// Builder output is read back where a builder exists, and literal JSON stands in for records that
// came from elsewhere. The fields checked are those whose form differs between the kinds.
TEST(InstallRecord, ReadsEveryKindBack) {
  // Written by us, by an owner step, by the migration (no package_size, no dkms), and specials.
  const InstallRecord full = read_record(package_record(sample()));
  EXPECT_EQ(full.version, "1:2.0-1");
  EXPECT_EQ(full.package_size, "1024");
  EXPECT_TRUE(full.driver);
  EXPECT_FALSE(full.container_file_is_text);
  EXPECT_EQ(full.file, sample().file);
  // An absent "kos" reads as no value, which stays distinct from the present but empty list of the
  // dkms record below.
  EXPECT_FALSE(full.kos.has_value());

  const InstallRecord owner = read_record(json_loads(
      R"({"version": null, "upgrade": false, "base_env": "e7", "package_size": null, "path": "/p",
          "driver": false, "dkms": false, "file": ["/a.desktop"], "container_file": "",
          "desktop_files": ["/a.desktop"]})"));
  EXPECT_FALSE(owner.version.has_value());
  EXPECT_FALSE(owner.package_size.has_value());
  // An empty text and an empty list both give an empty container_file, so this flag is what tells
  // the two forms apart after reading.
  EXPECT_TRUE(owner.container_file_is_text);
  EXPECT_TRUE(owner.container_file.empty());

  const InstallRecord migrated = read_record(json_loads(
      R"({"version": "3", "upgrade": true, "base_env": "upgrade-e7", "path": "/old",
          "driver": false, "file": [], "container_file": ["/old/usr/bin/x"], "desktop_files": []})"));
  EXPECT_TRUE(migrated.upgrade);
  // A missing key reads the same as the null of the owner record above: no value, and no error.
  EXPECT_FALSE(migrated.package_size.has_value());
  EXPECT_THAT(migrated.container_file, ElementsAre("/old/usr/bin/x"));

  InstallRecord dkms;
  dkms.dkms = true;
  const InstallRecord kernel = read_record(dkms_container_record(dkms));
  EXPECT_TRUE(kernel.dkms);
  EXPECT_THAT(*kernel.kos, ElementsAre());

  // A text that is not empty becomes a list of one path. The record has no other key, so this also
  // shows that the rest may be missing.
  EXPECT_THAT(read_record(json_loads(R"({"container_file": "/one"})")).container_file,
              ElementsAre("/one"));
}

TEST(InstallRecord, WrongTypesAreTypeErrorsNamingTheKey) {
  // One wrong type per document. Null is refused for container_file and base_env although version
  // and package_size accept it, a list is checked down to its elements, and the last document is
  // not an object at all.
  for (const char* doc :
       {R"({"version": 1})", R"({"upgrade": "no"})", R"({"file": "/a"})", R"({"file": [1]})",
        R"({"container_file": null})", R"({"kos": {}})", R"({"base_env": null})", R"([])"}) {
    SCOPED_TRACE(doc);
    EXPECT_THROW(read_record(json_loads(doc)), JsonTypeError);
  }
  try {
    read_record(json_loads(R"({"driver": 0})"));
  } catch (const JsonTypeError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("\"driver\""));
  }
}

TEST(InstallRecord, FullRecordsAndSpecialKeys) {
  struct Row {
    const char* doc;
    bool full;
  };
  // A list makes a record full even when it is empty and "upgrade" is missing. With an empty text
  // the answer follows "upgrade". Values of the wrong type give false here, where read_record
  // would throw.
  const Row rows[] = {
      {R"({"container_file": []})", true},
      {R"({"container_file": "", "upgrade": true})", true},
      {R"({"container_file": "", "upgrade": false})", false},
      {R"({"upgrade": "yes"})", false},
      {R"(null)", false},
      {R"("text")", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_full_record(json_loads(row.doc)), row.full) << row.doc;
  for (const char* key : {"dkmsContainer", "shadowDriver", "e7u1Driver"}) {
    EXPECT_TRUE(is_special_key(key)) << key;
  }
  // The match is case-sensitive: this differs from the first key above in one letter only.
  EXPECT_FALSE(is_special_key("dkmscontainer"));
  EXPECT_FALSE(is_special_key("tool"));
}

TEST(InstallRecord, PathsAreStoredAsTextAndComeBackAsBytes) {
  // Two of the three names are not valid UTF-8, so JSON could not hold them as they are.
  const std::vector<std::string> bytes = {"/usr/share/caf\xE9", "/plain", "/\xFF\xFE"};
  const std::vector<std::string> stored = stored_paths(bytes);
  InstallRecord r;
  r.file = stored;
  EXPECT_EQ(json_dumps(package_record(r)["file"]),
            "[\n    \"/usr/share/caf\\udce9\",\n    \"/plain\",\n    \"/\\udcff\\udcfe\"\n]");
  // The full way round: stored text, JSON bytes, parsed record, and fs_paths last. read_record
  // leaves the paths in their stored form, so fs_paths is the step that brings back the raw bytes.
  EXPECT_EQ(fs_paths(read_record(json_loads(json_dumps(package_record(r)))).file), bytes);
}

// The one reader of install.json: a missing file holds no records, a cut one is refused by its
// name and the parser's reason, never listed as empty.
TEST(InstallRecord, TheFileIsReadWholeOrRefusedByName) {
  test::TempDir dir;
  const std::filesystem::path file = dir / "install.json";
  EXPECT_EQ(all(file), Json::object());
  EXPECT_TRUE(find("tool", file).is_null());
  const std::string whole =
      R"({"tool": {"version": "1.0", "base_env": "shadow", "container_file": []}})";
  test::write_file(file, whole);
  EXPECT_EQ(read_record(find("tool", file)).base_env, "shadow");
  // A name without a record gives null, the same answer as a missing file.
  EXPECT_TRUE(find("other", file).is_null());
  EXPECT_EQ(all(file).size(), 1u);
  // The first 30 characters end inside the key "base_env", just after its b. An empty file counts
  // as damaged too, unlike a missing one.
  for (const std::string& damaged : {whole.substr(0, 30), std::string()}) {
    SCOPED_TRACE(damaged);
    test::write_file(file, damaged);
    // Both ways in must refuse the file, so that find cannot report a damaged file as a name
    // without a record.
    for (const auto& read : std::vector<std::function<Json()>>{
             [&] { return all(file); }, [&] { return find("tool", file); }}) {
      try {
        read();
        // Reached only when the read did not throw.
        ADD_FAILURE() << "a damaged install.json was read";
      } catch (const ConfigFileError& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith(file.string() + ": not valid JSON ("));
      }
    }
    // A refused read leaves the damaged bytes in place, neither repaired nor replaced by an empty
    // document.
    EXPECT_EQ(test::read_file(file), damaged);
  }
}

}  // namespace
}  // namespace velm::records
