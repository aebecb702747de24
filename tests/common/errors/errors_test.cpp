/*
 * Checks that the table of error entries, the code-to-text map and message_for agree with one
 * another, and that a VelmError keeps its entry through a throw. The table tests walk the entries
 * and look each code up again. The exception tests build errors with and without an in-memory log,
 * whose lines are then compared exactly.
 */
#include "common/errors/errors.h"

#include <gtest/gtest.h>

#include <set>

#include "support/memory_log.h"

namespace velm {
namespace {

TEST(VelmErrors, CodesAreDistinctExitStatusesAndEveryEntryIsInTheTable) {
  std::set<int> seen;
  for (const auto& [name, entry] : VelmErrors::entries()) {
    EXPECT_GE(entry.code, 2) << name;    // 1 is the root guard's, 0 success
    EXPECT_LE(entry.code, 125) << name;  // above that the shell's own statuses begin
    EXPECT_TRUE(seen.insert(entry.code).second) << name << " repeats code " << entry.code;
    EXPECT_FALSE(entry.message.empty()) << name;
    // The lookup with at() below relies on the code being present, so a missing one ends the test
    // here.
    ASSERT_TRUE(VelmErrors::error_code().contains(entry.code));
    EXPECT_EQ(VelmErrors::error_code().at(entry.code), entry.message);
  }
  EXPECT_EQ(VelmErrors::entries().size(), 33u);
  // With the codes distinct and each one found above, equal sizes leave no room for a code in the
  // map without an entry.
  EXPECT_EQ(VelmErrors::error_code().size(), VelmErrors::entries().size());
}

TEST(VelmErrors, EntryIsAPairOfCodeAndText) {
  auto [code, text] = VelmErrors::DEPENDS_ERROR;
  EXPECT_EQ(code, get<0>(VelmErrors::DEPENDS_ERROR));
  EXPECT_EQ(text, get<1>(VelmErrors::DEPENDS_ERROR));
  EXPECT_EQ(VelmErrors::message_for(code), text);
}

TEST(VelmErrors, UnknownCodeGetsTheDefaultText) {
  EXPECT_EQ(VelmErrors::message_for(1), "未知错误（代码：1）");
  EXPECT_EQ(VelmErrors::message_for(255), "未知错误（代码：255）");
}

TEST(VelmError, CarriesTheWholeEntry) {
  try {
    throw VelmError(VelmErrors::SINGLE_ERROR);
  } catch (const std::runtime_error& e) {
    // A reference cast throws std::bad_cast for any other runtime_error, which fails the test.
    auto& ve = dynamic_cast<const VelmError&>(e);
    EXPECT_EQ(ve.entry(), VelmErrors::SINGLE_ERROR);
    EXPECT_EQ(ve.code(), VelmErrors::SINGLE_ERROR.code);
    EXPECT_EQ(std::string(e.what()), VelmErrors::SINGLE_ERROR.message);
  }
}

TEST(VelmError, ThrownThroughALogItIsLoggedOnceAndMarkedReported) {
  test::MemoryLog log;
  EXPECT_FALSE(VelmError(VelmErrors::REMOVE_ERROR).reported());
  const VelmError own(VelmErrors::REMOVE_ERROR, log);
  // The text after the log is logged in place of the entry's message, while entry() still gives
  // REMOVE_ERROR.
  const VelmError told(VelmErrors::REMOVE_ERROR, log, "dpkg -P failed");
  EXPECT_TRUE(own.reported() && told.reported());
  EXPECT_EQ(log.errors(), (std::vector<std::string>{std::string(VelmErrors::REMOVE_ERROR.message),
                                                    "dpkg -P failed"}));
  EXPECT_EQ(told.entry(), VelmErrors::REMOVE_ERROR);
}

}  // namespace
}  // namespace velm
