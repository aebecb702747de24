// The record step in the sandbox, on a real "shadow" environment: install.json after each kind
// of install, byte for byte against python3's json.dump(indent=4) of the expected document; a
// malformed file; file names that are not UTF-8.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "common/json/json.h"
#include "common/utils/config_manager.h"
#include "install/install/install.h"
#include "support/shadow_fixture.h"

namespace velm::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using Strings = std::vector<std::string>;

// Spelled out here, not asked of the fixture, so the tests pin the absolute path that lands in
// each record. It has to agree with the base_env "shadow" set in state_for.
const std::string kRoot = "/opt/velm-applications/shadow";

class Records : public ShadowFixture {
 protected:
  // A state as the job leaves it before the record step, for the package `d`.
  InstallState state_for(Package& d) {
    // The lists set below must hold the same paths in the same order as record_of, since the
    // comparison is by bytes. depends_desktop_list stays empty here and is filled from the table
    // row.
    InstallState s;
    s.log = &log;
    s.base_env = "shadow";
    s.container = &backend();
    // Both packages in the table declare Installed-Size 12, which record_of expects as the string
    // "12", not a number.
    s.package_size = d.package_install_size();
    const std::string name = d.package_name();
    s.list_files = {"/usr/share/applications/" + name + ".desktop", "/usr/bin/" + name};
    s.container_list_files = {kRoot + "/upper/usr/bin/" + name, kRoot + "/merge/usr/bin/" + name};
    s.desktop_list = {"/usr/share/applications/" + name + ".desktop"};
    return s;
  }

  // python3's bytes for each JSON text of `docs`, from one run.
  Strings python_dumps(const Strings& docs) {
    // Files are numbered and passed in the order of `docs`, so the n-th dump belongs to the n-th
    // document.
    std::string args;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const fs::path f = work / ("expected-" + std::to_string(i) + ".json");
      write_file(f, docs[i]);
      args += f.string() + " ";
    }
    // The indented output has line feeds of its own, so a NUL ends each dump instead. It cannot
    // occur inside one, because json.dumps escapes control characters. Loading and dumping keeps
    // the key order of the input text.
    const std::string out =
        python(work,
               "import json, sys\n"
               "for f in sys.argv[1:]:\n"
               "    sys.stdout.write(json.dumps(json.load(open(f)), indent=4) + '\\0')\n",
               args);
    Strings dumps;
    // Takes only pieces that end in a NUL, dropping anything after the last one. For "{}\0[]\0"
    // the first pass has i=0, j=2 and gives "{}", the second i=3, j=5 and gives "[]", and at i=6
    // the search fails.
    for (std::size_t i = 0, j; (j = out.find('\0', i)) != std::string::npos; i = j + 1) {
      dumps.push_back(out.substr(i, j - i));
    }
    return dumps;
  }

  TempDir work{"velm-records"};
};

// The package record of `name` as the state above gives it.
std::string record_of(const std::string& name, const std::string& version, bool dkms = false) {
  // Key order is part of the expectation, as the text goes through python unchanged in order. The
  // arguments are pasted in without JSON escaping, so they must not hold quotes or backslashes.
  return R"({"version": ")" + version +
         R"(", "upgrade": false, "base_env": "shadow", "package_size": "12", "path": ")" + kRoot +
         R"(", "driver": false, "dkms": )" + (dkms ? "true" : "false") +
         R"(, "file": ["/usr/share/applications/)" + name + R"(.desktop", "/usr/bin/)" + name +
         R"("], "container_file": [")" + kRoot + "/upper/usr/bin/" + name + R"(", ")" + kRoot +
         "/merge/usr/bin/" + name + R"("], "desktop_files": ["/usr/share/applications/)" + name +
         R"(.desktop"]})";
}

// `version` is pasted in as raw JSON, so a caller passes "2.1" with its quotes, or the bare word
// null. An owner record differs from a package record in its null package_size and in
// container_file being an empty string instead of a list; `files` appears under both file and
// desktop_files.
std::string owner_of(const std::string& version, const Strings& files) {
  std::string list;
  for (const auto& f : files) list += (list.empty() ? "\"" : ", \"") + f + "\"";
  return R"({"version": )" + version +
         R"(, "upgrade": false, "base_env": "shadow", "package_size": null, "path": ")" + kRoot +
         R"(", "driver": false, "dkms": false, "file": [)" + list +
         R"(], "container_file": "", "desktop_files": [)" + list + "]}";
}

// Its version and base_env differ from what two_owners would write for libfoo, so a replacement
// would show in the bytes.
const std::string kFull =
    R"({"version": "2.0", "upgrade": false, "base_env": "e7u1", "package_size": "4", "path": "/opt/velm-applications/e7u1", "driver": false, "dkms": false, "file": [], "container_file": [], "desktop_files": []})";

TEST_F(Records, EachKindOfInstallGivesPythonsBytes) {
  DebSpec tool_spec{.package = "tool",
                    .version = "1.0-1",
                    .fields = {{"Installed-Size", "12"}},
                    .files = {{"/usr/bin/tool", "#!/bin/sh\n"}}};
  DebSpec dkms_spec = dkms_module("velm-test-dkms", "velmtest", "1.0");
  // Replaces the whole field list the helper returned, so that the size matches the "12" in
  // record_of.
  dkms_spec.fields = {{"Installed-Size", "12"}};
  const fs::path tool_deb = build_deb(tool_spec, work / "debs");
  const fs::path dkms_deb = build_deb(dkms_spec, work / "debs");
  // A real install, done before the table runs, so that the environment has a module to report:
  // the "velmtest/1.0: added" expected in dkms_record.
  const auto [status, out] = install_deb(dkms_deb);
  ASSERT_EQ(status, 0) << out;
  const std::string dkms_record =
      R"({"path": ")" + kRoot +
      R"(", "base_env": "shadow", "upgrade": false, "driver": false, "dkms": true, "file": [], "container_file": [], "kos": ["velmtest/1.0: added"]})";
  // A kos entry that a fresh query here would not return, so finding it unchanged shows that the
  // present dkmsContainer was left alone.
  const std::string old_kos =
      R"({"path": ")" + kRoot +
      R"(", "base_env": "shadow", "upgrade": false, "driver": false, "dkms": true, "file": [], "container_file": [], "kos": ["old/0: added"]})";
  const std::string failed = "获取的dkms列表失败";
  const std::string kept = "包libfoo已有安装记录, 不以依赖记录替换";

  struct Row {
    const char* name;
    const fs::path* deb;
    std::string before;  // install.json before the step; "" for none
    OwnerMap owners;
    std::function<void()> prepare;
    std::string after;  // the expected document
    Strings logged;     // INFO lines between the banners (besides them)
  };
  // libfoo goes in before bar-data and the expected documents list new owners in that order, which
  // is not alphabetical. The nullopt version is expected as JSON null.
  OwnerMap two_owners;
  two_owners["libfoo"] = {
      "2.1", {"/usr/share/applications/foo.desktop", "/usr/share/applications/foo-admin.desktop"}};
  two_owners["bar-data"] = {std::nullopt, {"/usr/share/applications/bar.desktop"}};
  // Exit status 127 is the shell's "command not found". The host's own dkms must still exist, so
  // that the failing query shows the step asks inside the environment. A failed ASSERT leaves only
  // this lambda, not the test.
  const auto whiteout_dkms = [this] {
    ASSERT_TRUE(fs::remove(merge() + "/usr/sbin/dkms"));  // a whiteout in the upper layer
    EXPECT_EQ(run_inside("dkms status").first, 127);
    EXPECT_TRUE(fs::exists("/usr/sbin/dkms"));
  };
  // Row order matters: install.json is reset for each row, but the environment is not. The row
  // that needs a working dkms query must stay ahead of the one that removes dkms, and the last row
  // relies on that removal.
  const std::vector<Row> rows = {
      {"plain", &tool_deb, "", {}, nullptr, R"({"tool": )" + record_of("tool", "1.0-1") + "}", {}},
      {"two owners, one with two entries",
       &tool_deb,
       "",
       two_owners,
       nullptr,
       R"({"tool": )" + record_of("tool", "1.0-1") + R"(, "libfoo": )" +
           owner_of(R"("2.1")", {"/usr/share/applications/foo.desktop",
                                 "/usr/share/applications/foo-admin.desktop"}) +
           R"(, "bar-data": )" + owner_of("null", {"/usr/share/applications/bar.desktop"}) + "}",
       {}},
      {"an owner with a full record keeps it; an owner record is replaced in place",
       &tool_deb,
       R"({"bar-data": )" + owner_of(R"("0.1")", {"/old.desktop"}) + R"(, "libfoo": )" + kFull +
           "}",
       two_owners,
       nullptr,
       R"({"bar-data": )" + owner_of("null", {"/usr/share/applications/bar.desktop"}) +
           R"(, "libfoo": )" + kFull + R"(, "tool": )" + record_of("tool", "1.0-1") + "}",
       {kept}},
      {"reinstall in place: the key keeps its place",
       &tool_deb,
       R"({"a": 1, "tool": {"version": "0.9"}, "b": 2})",
       {},
       nullptr,
       R"({"a": 1, "tool": )" + record_of("tool", "1.0-1") + R"(, "b": 2})",
       {}},
      {"deleted, then installed again: the key goes last",
       &tool_deb,
       R"({"a": 1, "tool": {"version": "0.9"}, "b": 2})",
       {},
       [] { ConfigManager::set_config_json(kInstallJson, "tool"); },
       R"({"a": 1, "b": 2, "tool": )" + record_of("tool", "1.0-1") + "}",
       {}},
      {"DKMS, dkmsContainer absent",
       &dkms_deb,
       R"({"a": 1})",
       {},
       nullptr,
       R"({"a": 1, "velm-test-dkms": )" + record_of("velm-test-dkms", "1.0", true) +
           R"(, "dkmsContainer": )" + dkms_record + "}",
       {}},
      // From here on dkms is gone from the environment: a query would fail.
      {"DKMS, dkmsContainer present: no query",
       &dkms_deb,
       R"({"dkmsContainer": )" + old_kos + "}",
       {},
       whiteout_dkms,
       R"({"dkmsContainer": )" + old_kos + R"(, "velm-test-dkms": )" +
           record_of("velm-test-dkms", "1.0", true) + "}",
       {}},
      {"DKMS, dkms status failing",
       &dkms_deb,
       "",
       {},
       nullptr,
       R"({"velm-test-dkms": )" + record_of("velm-test-dkms", "1.0", true) + "}",
       {failed}},
  };
  Strings expected_docs;
  for (const Row& row : rows) expected_docs.push_back(row.after);
  const Strings expected_bytes = python_dumps(expected_docs);
  // Guards the indexing by row below, and stops here if python failed part way and gave fewer
  // dumps.
  ASSERT_EQ(expected_bytes.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // Clears the previous row's result; for a file that does not exist this just returns false.
    fs::remove(kInstallJson);
    // The starting text goes through the project's own parser and writer, so the step meets a file
    // in its usual layout, not the one-line literal.
    if (!row.before.empty()) write_file(kInstallJson, json_dumps(json_loads(row.before)));
    // Must follow the write above, because one row's preparation deletes the "tool" key from that
    // file.
    if (row.prepare) row.prepare();
    Package d(row.deb->string(), log);
    InstallState s = state_for(d);
    s.depends_desktop_list = row.owners;
    // Drops what the preparation and the Package constructor logged, leaving only the messages of
    // the step itself.
    log.clear();
    {
      TerminalStdin tty;  // as under script, where the job runs
      Install::updata_config(s, d);
    }
    EXPECT_EQ(read_file(kInstallJson), expected_bytes[i]);
    // Builds the exact sequence: `kept` belongs between the first two banners and `failed` between
    // the last two. The dkmsContainer banner is expected for packages without DKMS too. The third
    // row, for example, expects four lines, with `kept` second.
    Strings expected = {"============ 配置文件更新 ============"};
    const auto it = std::find(row.logged.begin(), row.logged.end(), kept);
    if (it != row.logged.end()) expected.push_back(kept);
    expected.push_back("============ 更新dkmsContainer ko文件============");
    if (std::find(row.logged.begin(), row.logged.end(), failed) != row.logged.end()) {
      expected.push_back(failed);
    }
    expected.push_back("============ Resources processed ============");
    Strings info;
    for (const auto& [level, m] : log.records()) {
      if (level == "INFO" && !m.starts_with("crun ")) info.push_back(m);  // not the back-end's
    }
    EXPECT_EQ(info, expected);
  }
}

TEST_F(Records, AMalformedFileIsKeptAsideAndEndsTheInstall) {
  DebSpec spec{.package = "tool", .version = "1.0-1", .files = {{"/usr/bin/tool", "x"}}};
  Package d(build_deb(spec, work / "debs").string(), log);
  InstallState s = state_for(d);
  // Cut off before both closing braces, as a partly written file would be.
  const std::string malformed = R"({"other": {"version": "1.0")";
  write_file(kInstallJson, malformed);
  // Besides the exception, the original bytes must survive under the .corrupt name, and no new
  // install.json may appear in its place.
  EXPECT_THROW(Install::updata_config(s, d), ConfigFileError);
  EXPECT_EQ(read_file(std::string(kInstallJson) + ".corrupt"), malformed);
  EXPECT_FALSE(fs::exists(kInstallJson)) << "never replaced by a file of one record";
  EXPECT_THAT(log.errors(), Contains(::testing::HasSubstr(".corrupt")));
}

// Names that are not UTF-8, and one with a line feed, from a real extraction: stored as text,
// and python3 gets the original bytes back with os.fsencode.
TEST_F(Records, FileNamesThatAreNotTextComeBackAsTheirBytes) {
  // A lone E9 opens a three-byte UTF-8 sequence that the following slash breaks, and FF and FE
  // never occur in UTF-8. The line feed is valid text but would split any list kept one name per
  // line.
  const Strings names = {"/usr/share/caf\xE9/menu", "/usr/share/doc/names/line\nbreak",
                         "/usr/share/\xFF\xFE"};
  DebSpec spec{.package = "odd-names", .version = "1.0"};
  for (const auto& n : names) spec.files.emplace_back(n, "x");
  Package d(build_deb_by_hand(spec, work / "debs").string(), log);
  InstallState s = state_for(d);
  s.list_files = {names[0]};
  // Removes the made-up paths from state_for, so that every container path checked below comes
  // from walking the extracted files.
  s.container_list_files.clear();
  Install::update_container_list_files(s, "/tmp/odd-names", merge());
  // Two paths for each of the three names, so 6; a name split at its line feed would change the
  // count.
  ASSERT_EQ(s.container_list_files.size(), 2 * names.size());
  Install::updata_config(s, d);

  // os.fsencode turns the escaped surrogates back into raw bytes. Printing them as hex keeps a
  // line feed inside a name apart from the one that ends each output line.
  const std::string got = python(work,
                                 "import json, os, sys\n"
                                 "r = json.load(open(sys.argv[1]))['odd-names']\n"
                                 "for p in r['file'] + r['container_file']:\n"
                                 "    print(os.fsencode(p).hex())\n",
                                 kInstallJson);
  Strings bytes;
  // Decodes one line per name, two hex digits per byte: "2f75" gives "/u". It relies on print
  // ending every line, the last included, with a line feed.
  for (std::size_t i = 0, j; i < got.size(); i = j + 1) {
    j = got.find('\n', i);
    std::string b;
    for (std::size_t k = i; k + 1 < j; k += 2)
      b += static_cast<char>(std::stoi(got.substr(k, 2), nullptr, 16));
    bytes.push_back(b);
  }
  // Same order as the script prints: the file list first, then container_file.
  Strings expected = {names[0]};
  Strings walked = s.container_list_files;
  expected.insert(expected.end(), walked.begin(), walked.end());
  EXPECT_EQ(bytes, expected);
  for (const auto& n : names) {
    EXPECT_THAT(walked, Contains(kRoot + "/upper" + n));
  }
  // The byte E9 is stored as the lone surrogate DC00 + E9 = DCE9, written as an ASCII escape, so
  // the file itself stays valid text.
  EXPECT_THAT(read_file(kInstallJson), ::testing::HasSubstr("caf\\udce9"));
}

}  // namespace
}  // namespace velm::test
