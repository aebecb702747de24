// The integer rule of the small protocol files: what python3's int() takes of ASCII text.
#include "common/text/integer.h"

#include <gtest/gtest.h>

namespace velm::text {
namespace {

TEST(ParseInteger, TakesWhatTheWritersMayWrite) {
  const struct {
    std::string_view text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"4242\n", 4242},
      {"  7\t\r\n", 7},
      {"+7", 7},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"1_000", 1000},
      {"1_2_3", 123},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      // Not numbers.
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"42x", std::nullopt},
      {"4 2", std::nullopt},
      {"1__000", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+_1", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"٤٢", std::nullopt},  // digits of another script are not the writers' digits
      {std::string_view("4\0", 2), std::nullopt},
      // Beyond 64 bits.
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_integer(c.text), c.value) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace velm::text
