// The record files: read-modify-write cycles, checked byte for byte against python3's json module.
#include "common/utils/config_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <thread>

#include "common/json/json.h"
#include "common/process/shell_quote.h"
#include "support/memory_log.h"
#include "support/support.h"

namespace velm {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The keyed read-modify-write of one member.
void update_member(const std::filesystem::path& file, const std::string& key,
                   const std::function<Json(Json)>& change, Logger* log = nullptr) {
  ConfigManager::update_config_json(file, change, log, ConfigManager::JsonLayout::kIndented, key);
}

class ConfigFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir / "c.json";
};

// A sequence of set calls gives the same bytes as python doing the same updates.
TEST_F(ConfigFile, UpdatesMatchPython) {
  struct Step {
    std::string key;
    std::string value;  // JSON text; "null" removes
  };
  const std::vector<Step> steps = {
      {"b", "1"},
      {"a", R"("中文")"},
      {"c", R"({"x": []})"},
      {"b", "false"},
      {"gone", "null"},
      {"a", "null"},
      {"d", "0"},
      {"e", R"("")"},
      {"f", "[]"},
      {"g", "{}"},
      {"c", R"([1.5, "\u007f"])"},
      {"h", R"("😀")"},
      {"b", "2"},
  };
  std::string args;
  for (const auto& s : steps) {
    ConfigManager::set_config_json(file, s.key, json_loads(s.value));
    args += " " + process::shell_quote(s.key) + " " + process::shell_quote(s.value);
  }
  const auto expected_path = dir / "py.json";
  test::python(dir,
               "import json, sys\n"
               "d = {}\n"
               "a = sys.argv[2:]\n"
               "for k, v in zip(a[0::2], a[1::2]):\n"
               "    v = json.loads(v)\n"
               "    if v is None:\n"
               "        d.pop(k, None)\n"
               "    else:\n"
               "        d[k] = v\n"
               "    with open(sys.argv[1], 'w') as f:\n"
               "        json.dump(d, f, indent=4)\n",
               expected_path.string() + args);
  EXPECT_EQ(read_file(file), read_file(expected_path));
  EXPECT_EQ(*ConfigManager::get_config_keys(file),
            (std::vector<std::string>{"b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(ConfigManager::get_config_json(file, "h"), "😀");
  EXPECT_EQ(ConfigManager::get_config_json(file, "b"), 2);
}

TEST_F(ConfigFile, GettersOnMissingMalformedAndOddDocuments) {
  EXPECT_TRUE(ConfigManager::get_config_json(file).is_null());
  EXPECT_TRUE(ConfigManager::get_config_json(file, "k").is_null());
  EXPECT_FALSE(ConfigManager::get_config_keys(file).has_value());

  write_file(file, "{\"k\": 1");
  EXPECT_TRUE(ConfigManager::get_config_json(file, "k").is_null());
  EXPECT_FALSE(ConfigManager::get_config_keys(file).has_value());

  write_file(file, "{}");
  EXPECT_TRUE(ConfigManager::get_config_keys(file)->empty());

  write_file(file, R"({"": 1, "n": null})");
  EXPECT_EQ(ConfigManager::get_config_json(file, ""), 1);
  EXPECT_TRUE(ConfigManager::get_config_json(file, "n").is_null());

  write_file(file, "[\"a\", 1]");
  EXPECT_EQ(ConfigManager::get_config_json(file), json_loads("[\"a\", 1]"));
  EXPECT_THROW(ConfigManager::get_config_json(file, "a"), JsonTypeError);
  EXPECT_THROW(ConfigManager::get_config_keys(file), JsonTypeError);

  write_file(file, "{\"a\": \"\xFF\"}");
  EXPECT_THROW(ConfigManager::get_config_json(file), ConfigFileError);
  // A directory in the record's place is a record-file error, so the front end can name it.
  EXPECT_THROW(ConfigManager::get_config_json(dir.path()), ConfigFileError);
}

// A missing directory, on the way or at a link's end, reads as no record; a file standing where
// a directory should is still a record-file error.
TEST_F(ConfigFile, RecordsOfMissingDirectoriesReadAsAbsent) {
  write_file(dir / "plain", "x");
  std::filesystem::create_symlink(dir / "gone/x.json", dir / "link.json");
  struct Case {
    std::filesystem::path record;
    bool fails;
  };
  const Case cases[] = {
      {dir / "no/c.json", false},
      {dir / "no/deeper/c.json", false},
      {dir / "link.json", false},
      {dir / "plain/c.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    if (c.fails) {
      EXPECT_THROW(ConfigManager::get_config_json(c.record), ConfigFileError);
    } else {
      EXPECT_TRUE(ConfigManager::get_config_json(c.record).is_null());
      EXPECT_FALSE(ConfigManager::get_config_keys(c.record).has_value());
    }
  }
}

TEST_F(ConfigFile, BadFilesAreNeverOverwritten) {
  struct Case {
    const char* name;
    std::string content;
    bool kept_aside;  // moved to .corrupt
  };
  const std::vector<Case> cases = {
      {"malformed", "{\"install\": {\"a\": 1}", true},
      {"byte order mark", "\xEF\xBB\xBF{}", true},
      {"not an object", "[1, 2]", false},
      {"not UTF-8", "{\"a\": \"\xFF\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file.string() + ".corrupt");
    write_file(file, c.content);
    test::MemoryLog log;
    EXPECT_ANY_THROW(ConfigManager::set_config_json(file, "k", 1, &log));
    if (c.kept_aside) {
      EXPECT_EQ(read_file(file.string() + ".corrupt"), c.content);
      EXPECT_FALSE(std::filesystem::exists(file));
      ASSERT_EQ(log.errors().size(), 1u);
      EXPECT_NE(log.errors()[0].find(".corrupt"), std::string::npos);
    } else {
      EXPECT_EQ(read_file(file), c.content);
    }
  }
}

// A record file (install.json, release.json) that exists but is damaged never reads as one
// without records: the reader refuses it, naming the file and the parser's reason, and leaves it
// as it is. A writer takes an empty or null file for an empty object, and refuses the rest.
TEST_F(ConfigFile, ARecordReaderRefusesADamagedFileByName) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    const char* refusal;                 // nullptr: read; else what the error says
    bool write_refused;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, nullptr, false},
      {"an object", "{\"a\": {\"version\": 1}}", nullptr, false},
      {"empty", "", "not valid JSON (expecting value at offset 0)", false},
      {"blank", " \n\t", "not valid JSON (expecting value at offset 3)", false},
      {"null", "null", "the document is not a JSON object", false},
      {"cut short", "{\"install\": {\"a\": 1}",
       "not valid JSON (expecting ',' or '}' at offset 20)", true},
      {"byte order mark", "\xEF\xBB\xBF{}", "not valid JSON (", true},
      {"not an object", "[1, 2]", "the document is not a JSON object", true},
      {"not UTF-8", "{\"a\": \"\xFF\"}", "not valid UTF-8 text", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".corrupt");
    if (c.content) write_file(file, *c.content);
    for (const std::optional<std::string>& key : {std::optional<std::string>(), {"a"}}) {
      try {
        const Json got = ConfigManager::get_record_json(file, key);
        EXPECT_EQ(c.refusal, nullptr) << "read as " << got.dump();
        if (!c.content) {
          EXPECT_TRUE(got.is_null());
        }
      } catch (const ConfigFileError& e) {
        ASSERT_NE(c.refusal, nullptr) << e.what();
        EXPECT_THAT(e.what(), ::testing::StartsWith(file.string() + ": "));
        EXPECT_THAT(e.what(), ::testing::HasSubstr(c.refusal));
      }
    }
    EXPECT_EQ(std::filesystem::exists(file), c.content.has_value());
    if (c.content) {
      EXPECT_EQ(read_file(file), *c.content);
    }
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt"));

    bool write_refused = false;
    try {
      ConfigManager::set_config_json(file, "k", 1);
    } catch (const std::exception&) {
      write_refused = true;
    }
    EXPECT_EQ(write_refused, c.write_refused);
  }
  EXPECT_THROW(ConfigManager::get_record_json(dir.path()), ConfigFileError);
}

TEST_F(ConfigFile, EmptyFileAndValuesWithoutJsonForm) {
  write_file(file, "");
  ConfigManager::set_config_json(file, "k", "v");
  EXPECT_EQ(read_file(file), "{\n    \"k\": \"v\"\n}");

  EXPECT_THROW(ConfigManager::set_config_json(file, "k", "\xFF"), JsonTypeError);
  EXPECT_EQ(read_file(file), "{\n    \"k\": \"v\"\n}");

  EXPECT_THROW(ConfigManager::set_config_json(dir / "no/such/c.json", "k", 1), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST_F(ConfigFile, OwnerAndModeAreKeptAndNewFilesFollowTheUmask) {
  const mode_t old = ::umask(022);
  ConfigManager::set_config_json(file, "k", 1);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  const struct stat before = [&] {
    struct stat s {};
    ::stat(file.c_str(), &s);
    return s;
  }();
  ConfigManager::set_config_json(file, "k", 2);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before.st_ino) << "replaced by rename";
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, before.st_uid);
  EXPECT_EQ(st.st_gid, before.st_gid);
}

// Processes updating one file lose no update, and a reader never sees a half-written file.
TEST_F(ConfigFile, ConcurrentWritersLoseNothingAndReadersSeeWholeFiles) {
  ConfigManager::set_config_json(file, "start", true);
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  constexpr int kProcs = 6, kKeys = 20;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int k = 0; k < kKeys; ++k) {
        ConfigManager::set_config_json(file, "p" + std::to_string(p) + "k" + std::to_string(k), k);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // Started after the forks: a child of a process with other threads may inherit a lock that
  // one of them held, and hang.
  std::thread reader([&] {
    while (!stop) {
      if (ConfigManager::get_config_json(file).is_null()) ++bad_reads;
    }
  });
  for (pid_t pid : kids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(ConfigManager::get_config_keys(file)->size(), 1u + kProcs * kKeys);
}

// What python3 may have stored survives an update of another key byte for byte: integers
// beyond 64 bits, and nesting deeper than its own reader takes.
TEST_F(ConfigFile, UpdatesKeepWhatPythonStored) {
  struct Row {
    const char* name;
    std::string value;  // JSON text of the stored member
  };
  const Row rows[] = {
      {"2**64", "18446744073709551616"},
      {"-2**63-1", "-9223372036854775809"},
      {"10**30", "1000000000000000000000000000000"},
      {"600 levels", std::string(600, '[') + "1" + std::string(600, ']')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(file.string() + ".corrupt");
    write_file(dir / "value", row.value);
    test::python(dir,
                 "import json, sys\n"
                 "v = json.load(open(sys.argv[1]))\n"
                 "json.dump({'stored': v}, open(sys.argv[2], 'w'), indent=4)\n",
                 (dir / "value").string() + " " + file.string());
    const std::string stored = read_file(file);
    ConfigManager::set_config_json(file, "other", 1);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt"));
    EXPECT_EQ(read_file(file), stored.substr(0, stored.size() - 2) + ",\n    \"other\": 1\n}");
  }
}

TEST_F(ConfigFile, TextSettingsFollowTheFalseValueRules) {
  write_file(file, R"({"a": "x", "b": "", "c": 0, "d": 5, "e": [1], "f": null})");
  EXPECT_EQ(ConfigManager::get_config_text(file, "a"), "x");
  for (const char* k : {"b", "c", "f", "missing"}) {
    EXPECT_FALSE(ConfigManager::get_config_text(file, k).has_value()) << k;
  }
  EXPECT_THROW(ConfigManager::get_config_text(file, "d"), JsonTypeError);
  EXPECT_THROW(ConfigManager::get_config_text(file, "e"), JsonTypeError);
}

TEST_F(ConfigFile, WholeDocumentWrite) {
  ConfigManager::write_config_json(file, json_loads(R"([{"a": 1}])"));
  EXPECT_EQ(read_file(file), "[\n    {\n        \"a\": 1\n    }\n]");
}

// The reset replaces only what holds no JSON when it runs: a file the agent rewrote meanwhile,
// or one that is gone, stays as it is.
TEST_F(ConfigFile, ResetReplacesOnlyWhatHoldsNoJson) {
  using Layout = ConfigManager::JsonLayout;
  struct Case {
    const char* what;
    std::optional<std::string> before;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false}, {"empty", "", true},
      {"malformed", "[{", true},        {"JSON", R"([{"name": "a"}])", false},
      {"false JSON", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    if (c.before) {
      write_file(file, *c.before);
      ::chmod(file.c_str(), 0606);
    }
    EXPECT_EQ(ConfigManager::reset_config_json(file, Json::array(), nullptr, Layout::kCompact),
              c.reset);
    if (!c.before) {
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    EXPECT_EQ(read_file(file), c.reset ? "[]" : *c.before);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0606u);
  }
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt"));
}

// The keyed cycle: what `change` is given, where the member goes, and a file it must not touch.
TEST_F(ConfigFile, KeyedUpdateSeesTheMemberAndKeepsItsPlace) {
  std::vector<std::string> seen;
  const auto record = [&](const char* result) {
    return [&seen, result](Json old) {
      seen.push_back(json_dumps(old));
      return json_loads(result);
    };
  };
  update_member(file, "a", record("1"));  // no file yet
  update_member(file, "b", record(R"({"x": 1})"));
  update_member(file, "a", record("2"));     // replaced in place
  update_member(file, "c", record("null"));  // nothing to remove
  update_member(file, "b", record("null"));  // removed
  update_member(file, "b", record("3"));     // back, now last
  EXPECT_EQ(seen,
            (std::vector<std::string>{"null", "null", "1", "null", "{\n    \"x\": 1\n}", "null"}));
  EXPECT_EQ(read_file(file), "{\n    \"a\": 2,\n    \"b\": 3\n}");

  // A malformed file: kept aside, `change` never called, the error reaches the caller.
  write_file(file, "{\"a\": ");
  seen.clear();
  test::MemoryLog log;
  EXPECT_THROW(update_member(file, "a", record("1"), &log), ConfigFileError);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(read_file(file.string() + ".corrupt"), "{\"a\": ");
  EXPECT_FALSE(std::filesystem::exists(file));
  // A change that throws leaves the file as it was.
  write_file(file, R"({"a": 1})");
  EXPECT_THROW(update_member(file, "a", [](Json) -> Json { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(read_file(file), R"({"a": 1})");
}

// A file of several MiB (a large install.json): read into a buffer faulted in up front and written
// back in pieces, each keyed update still gives the bytes of a dump of the whole document.
TEST_F(ConfigFile, KeyedUpdatesOfABigFileEqualAWholeDump) {
  Json doc = Json::object();
  for (int i = 0; i < 8000; ++i) {
    const std::string name = fmt::format("pkg-{:04d}", i);
    Json files = Json::array();
    for (int k = 0; k < 12; ++k) files.push_back(fmt::format("/usr/share/{}/文件-{}", name, k));
    doc[name] = {{"version", "1.0-1"}, {"base_env", "e7u1"}, {"file", files}};
  }
  write_file(file, json_dumps(doc));
  ASSERT_GT(std::filesystem::file_size(file), std::uintmax_t{4} << 20);
  struct Edit {
    const char* key;
    const char* value;  // null removes
  };
  const Edit edits[] = {{"pkg-0000", R"({"version": "2"})"},
                        {"pkg-3000", "null"},
                        {"pkg-7999", "[1, 2]"},
                        {"new", R"("中")"},
                        {"pkg-0001", "null"}};
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.key);
    const Json value = json_loads(e.value);
    update_member(file, e.key, [&](Json) { return value; });
    if (value.is_null()) {
      doc.erase(e.key);
    } else {
      doc[e.key] = value;
    }
    ASSERT_EQ(read_file(file), json_dumps(doc));
  }
}

// Two processes, 200 read-modify-write cycles each, on one member and on members of their own:
// no cycle is lost to the other process.
TEST_F(ConfigFile, KeyedUpdatesOfTwoProcessesLoseNothing) {
  struct Row {
    const char* name;
    bool same_key;
  };
  for (const Row row : {Row{"same key", true}, Row{"different keys", false}}) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(file);
    constexpr int kCycles = 200;
    std::vector<pid_t> kids;
    for (int p = 0; p < 2; ++p) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        const std::string key = row.same_key ? "count" : "count-" + std::to_string(p);
        for (int i = 0; i < kCycles; ++i) {
          update_member(file, key,
                        [](Json old) { return Json(old.is_null() ? 1 : old.get<int>() + 1); });
        }
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int st = 0;
      ::waitpid(pid, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    const Json doc = json_loads(read_file(file));
    if (row.same_key) {
      EXPECT_EQ(doc, json_loads(R"({"count": 400})"));
    } else {
      EXPECT_EQ(doc["count-0"], kCycles);
      EXPECT_EQ(doc["count-1"], kCycles);
    }
  }
}

// A writer of a big record file killed with SIGKILL at any moment, again and again: the file
// always parses, and holds the old document or the new one.
TEST_F(ConfigFile, AWriterKilledAnywhereLeavesAFileThatParses) {
  Json doc = Json::object();
  for (int i = 0; i < 1000; ++i) {
    doc["pkg-" + std::to_string(i)] = {{"version", "1.0"}, {"file", {"/usr/bin/x", "/usr/bin/y"}}};
  }
  ConfigManager::write_config_json(file, doc);
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0;; ++i) {
        update_member(file, "counter", [i](Json) { return Json(i); });
      }
    }
    ::usleep(static_cast<useconds_t>(500 + (round * 7919) % 20000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const Json now = json_loads(read_file(file));
    ASSERT_EQ(now.size(), 1000u + (now.contains("counter") ? 1 : 0)) << "round " << round;
  }
  // python3 agrees that it is whole.
  const std::size_t members = json_loads(read_file(file)).size();
  EXPECT_EQ(test::python(dir, "import json, sys\nprint(len(json.load(open(sys.argv[1]))))\n",
                         file.string()),
            std::to_string(members) + "\n");
}

}  // namespace
}  // namespace velm
