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
