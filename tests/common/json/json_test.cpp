// The JSON codec: python3's json module is the independent check of the byte layout.
#include "common/json/json.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace velm {
namespace {

using test::TempDir;
using test::write_file;

// Inputs whose loading and dumping must match json.loads / json.dump(indent=4) byte for byte.
const std::vector<std::string> kLayoutCases = {
    R"({"名字": "中文文本", "k": "v"})",
    R"(["\u0001\u001f\b\f\n\r\t\"\\\/", "\u007f\u0080é", "😀\ud83d\ude00", "\ud800x\udfff"])",
    R"({"a": {}, "b": [], "c": [[]], "d": [{}], "e": {"f": [1, {"g": null}]}})",
    R"([0, -1, 1.0, 1e16, 1e15, 123456789012345678, 0.0001, 0.00001, 1.5e-7, -0.0, 3.14159])",
    R"([1e400, -1e400, 1e-400, NaN, Infinity, -Infinity, 18446744073709551615, 2.5E+3])",
    R"({"a": 1, "b": 2, "a": {"x": 3}})",
    R"("top-level text")",
    R"(  [true, false, null]  )",
    // Long runs with specials at every place of an eight-byte word.
    R"(["0123456789abcdef\"x\\y\u0001zzzzzzzzzz", "abcdefgh\u007fijklmnop", "abcdefghijklmnopé12345678",
        "/opt/velm-applications/e7u1/upper/usr/share/doc/x", "a\tbcdefghi\njklmnopq\r"])",
    // An object big enough for the name index, with names repeated before and after it starts.
    [] {
      std::string doc = R"({"k3": "first", )";
      for (int i = 0; i < 40; ++i)
        doc += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
      return doc + R"("k3": "last", "k39": [1], "new": "end"})";
    }(),
};

TEST(JsonLayout, MatchesPythonJsonDump) {
  TempDir dir;
  std::string args;
  for (std::size_t i = 0; i < kLayoutCases.size(); ++i) {
    write_file(dir / ("in" + std::to_string(i)), kLayoutCases[i]);
    args += " " + (dir / ("in" + std::to_string(i))).string();
  }
  // Per input the indented and the compact form, each followed by a form feed (never written
  // raw by json.dump).
  const std::string expected = test::python(dir,
                                            "import json, sys\n"
                                            "for p in sys.argv[1:]:\n"
                                            "    with open(p, encoding='utf-8') as f:\n"
                                            "        doc = json.load(f)\n"
                                            "    json.dump(doc, sys.stdout, indent=4)\n"
                                            "    sys.stdout.write('\\f')\n"
                                            "    json.dump(doc, sys.stdout)\n"
                                            "    sys.stdout.write('\\f')\n",
                                            args);
  std::string ours;
  for (const auto& text : kLayoutCases) {
    ours += json_dumps(json_loads(text)) + "\f" + json_dumps_compact(json_loads(text)) + "\f";
  }
  EXPECT_EQ(ours, expected);
}

TEST(JsonLayout, RejectsWhatPythonRejects) {
  const std::vector<std::string> bad = {
      "",     " ",   "{",        "[1,]",  R"({"a":1,})", "\xEF\xBB\xBF{}", "01",        "nan",
      "-NaN", "'a'", "\"a\tb\"", "[1] x", R"({"a" 1})",  R"("\x")",        R"("\u12")", "[1 2]"};
  TempDir dir;
  std::string args;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    write_file(dir / ("bad" + std::to_string(i)), bad[i]);
    args += " " + (dir / ("bad" + std::to_string(i))).string();
  }
  const std::string python_accepted =
      test::python(dir,
                   "import json, sys\n"
                   "for p in sys.argv[1:]:\n"
                   "    try:\n"
                   "        json.loads(open(p, encoding='utf-8').read())\n"
                   "        print(p)\n"
                   "    except ValueError:\n"
                   "        pass\n",
                   args);
  EXPECT_EQ(python_accepted, "") << "the table holds a case python accepts";
  for (const auto& text : bad) EXPECT_THROW(json_loads(text), JsonParseError) << text;
  EXPECT_THROW(json_loads("\"\xFF\""), JsonEncodingError);
}

TEST(JsonLayout, TextThatIsNotUtf8HasNoJsonForm) {
  EXPECT_THROW(json_dumps(Json("a\xFF")), JsonTypeError);
  EXPECT_THROW(json_dumps(Json::binary({1, 2})), JsonTypeError);
}

// Integers beyond 64 bits, as python3 writes them, are kept to the digit.
TEST(JsonLayout, IntegersBeyondSixtyFourBitsAreKeptExactly) {
  const char* rows[] = {"18446744073709551616", "-9223372036854775809",
                        "1000000000000000000000000000000",
                        "-340282366920938463463374607431768211456"};
  for (const char* digits : rows) {
    const Json v = json_loads(std::string("[") + digits + "]");
    EXPECT_EQ(json_big_integer_text(v[0]), digits);
    EXPECT_TRUE(json_truthy(v[0]));
    EXPECT_EQ(json_dumps(v), std::string("[\n    ") + digits + "\n]");
  }
  // Those within 64 bits stay numbers; a float stays a float.
  EXPECT_TRUE(json_loads("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(json_loads("-9223372036854775808").is_number_integer());
  EXPECT_TRUE(json_loads("1e30").is_number_float());
  EXPECT_FALSE(json_big_integer_text(json_loads("5")).has_value());
}

// Documents nested deeper than python3 goes are read and written without using the stack;
// past the limit, a parse error, never a crash.
TEST(JsonLayout, DeepDocuments) {
  const auto nested = [](int depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  TempDir dir;
  write_file(dir / "deep", nested(900));
  const std::string expected = test::python(
      dir, "import json, sys\njson.dump(json.load(open(sys.argv[1])), sys.stdout, indent=4)\n",
      (dir / "deep").string());
  EXPECT_EQ(json_dumps(json_loads(nested(900))), expected);

  const Json deepest = json_loads(nested(2000));
  const Json copy = deepest;  // copies still recurse: the limit keeps them within the stack
  EXPECT_EQ(copy, deepest);
  EXPECT_EQ(json_dumps(copy).size(), json_dumps(deepest).size());
  EXPECT_THROW(json_loads(nested(2001)), JsonParseError);
  EXPECT_THROW(json_loads(std::string(1000000, '[')), JsonParseError);
  EXPECT_THROW(json_loads(std::string(100000, '{')), JsonParseError);
}

// One member changed in an object's text gives the bytes of a dump of the whole changed
// document; a text a dump would write otherwise is not taken in place (the caller dumps it all).
TEST(JsonObjectText, AChangedMemberGivesTheBytesOfAWholeDump) {
  const auto dumped = [](const std::string& source) { return json_dumps(json_loads(source)); };
  // {"a": [[...[1]...]]} with `depth` lists in a dump's layout, built directly (a dump of it
  // would take most of the test's time).
  const auto nested_in_a = [](int depth) {
    std::string text = "{\n    \"a\": ";
    for (int i = 0; i < depth; ++i) {
      text += "[\n";
      text.append(4 * (i + 2), ' ');
    }
    text += '1';
    for (int i = depth - 1; i >= 0; --i) {
      text += '\n';
      text.append(4 * (i + 1), ' ');
      text += ']';
    }
    return text + "\n}";
  };
  struct Row {
    const char* what;
    std::string text;
    bool in_place;
  };
  const std::vector<Row> rows = {
      {"empty", "{}", true},
      {"one member", dumped(R"({"a": 1})"), true},
      {"nested and empty containers",
       dumped(R"({"a": [1, {"c": [], "d": {}}], "b": {"x": {"y": null}}, "z": [[]]})"), true},
      {"every escape a dump writes",
       dumped(
           R"({"a": "\u0000\u001f\b\f\n\r\t\"\\/\u007f\u00e9\ud83d\ude00\ud800\udfff", "b": 2})"),
       true},
      {"integers", dumped(R"({"a": 0, "b": -12, "c": 123456789012345678901234567890, "d": true})"),
       true},
      {"forty members", dumped([] {
         std::string doc = "{";
         for (int i = 0; i < 40; ++i)
           doc += "\"k" + std::to_string(i) + "\": [" + std::to_string(i) + "], ";
         return doc + R"("a": "last", "b": false})";
       }()),
       true},
      {"compact", R"({"a": 1, "b": 2})", false},
      {"a final line feed", dumped(R"({"a": 1})") + "\n", false},
      {"indented by two", "{\n  \"a\": 1\n}", false},
      {"a tab", "{\n\t\"a\": 1\n}", false},
      {"no blank after the colon", "{\n    \"a\":1\n}", false},
      {"a blank before the comma", "{\n    \"a\": 1 ,\n    \"b\": 2\n}", false},
      {"an empty object over two lines", "{\n    \"a\": {\n    }\n}", false},
      {"an escaped slash", "{\n    \"a\": \"\\/\"\n}", false},
      {"an escape a dump writes plain", "{\n    \"a\": \"\\u0041\"\n}", false},
      {"a long escape of a short one", "{\n    \"a\": \"\\u000a\"\n}", false},
      {"upper-case hex", "{\n    \"a\": \"\\u00E9\"\n}", false},
      {"raw non-ASCII", "{\n    \"a\": \"\xC3\xA9\"\n}", false},
      {"raw DEL", "{\n    \"a\": \"\x7F\"\n}", false},
      {"a float", dumped(R"({"a": 1, "b": 1.5})"), false},
      {"minus zero", "{\n    \"a\": -0\n}", false},
      {"NaN", "{\n    \"a\": NaN\n}", false},
      {"a name repeated", "{\n    \"a\": 1,\n    \"a\": 2\n}", false},
      {"a name repeated further in",
       "{\n    \"a\": {\n        \"x\": 1,\n        \"x\": 2\n    }\n}", false},
      {"a list", dumped("[1, 2]"), false},
  };
  struct Edit {
    const char* name;
    const char* value;  // JSON text; null removes
  };
  const Edit edits[] = {
      {"a", R"({"new": [1, "x\n"], "e": {}})"},  // the first member replaced
      {"b", "[]"},                               // the second one, or a new one
      {"a", "null"},                             // the first removed
      {"b", "null"},                             // the last one (of two) removed
      {"k20", "null"},                           // one in the middle
      {"absent", "null"},                        // nothing to remove
      {"名字 \"quoted\"", R"("中文")"},          // a new last member, its name escaped
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto doc = JsonObjectText::read(row.text);
    ASSERT_EQ(doc.has_value(), row.in_place);
    if (!doc) continue;
    for (const Edit& e : edits) {
      SCOPED_TRACE(e.name);
      Json whole = json_loads(row.text);
      const Json value = json_loads(e.value);
      EXPECT_EQ(doc->member(e.name), whole.contains(e.name) ? whole[e.name] : Json());
      if (value.is_null()) {
        whole.erase(e.name);
      } else {
        whole[e.name] = value;
      }
      EXPECT_EQ(doc->with_member(e.name, value), json_dumps(whole));
    }
  }
  // Nesting: as deep as the reader goes, and one level more.
  const std::string deepest = nested_in_a(1999);
  EXPECT_TRUE(JsonObjectText::read(deepest).has_value());
  const std::string too_deep = nested_in_a(2000);
  EXPECT_FALSE(JsonObjectText::read(too_deep).has_value());
  EXPECT_THROW(json_loads(too_deep), JsonParseError);
  // What has no JSON form fails before anything is built.
  const std::string one = dumped(R"({"a": 1})");
  const auto doc = JsonObjectText::read(one);
  EXPECT_THROW(doc->with_member("a", Json("\xFF")), JsonTypeError);
  EXPECT_THROW(doc->with_member("\xFF", 1), JsonTypeError);
}

TEST(JsonLayout, TruthOfValues) {
  for (const char* f : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(json_truthy(json_loads(f))) << f;
  }
  for (const char* t : {"true", "1", "-1", "0.5", "NaN", "\" \"", "[0]", "{\"a\":null}"}) {
    EXPECT_TRUE(json_truthy(json_loads(t))) << t;
  }
}

}  // namespace
}  // namespace velm
