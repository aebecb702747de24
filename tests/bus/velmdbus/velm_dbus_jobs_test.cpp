// The remove job's display lookup and the build job's progress phases, on a service object of
// this process on a private bus.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bus/velmdbus/velm_dbus.h"
#include "common/text/lines.h"
#include "job_service_fixture.h"
#include "support/login1_standin.h"
#include "support/private_bus.h"
#include "support/support.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::read_file;
namespace fs = std::filesystem;

// The service object is shared, so its phase, progress and line count outlive each test; a test
// that feeds it lines sets these fields first. Log messages are told apart by position: seen_
// marks where the unread part begins.
class Jobs : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new test::PrivateBus();
    service_ = new VelmDbus();  // one per process, as the launcher has it
  }
  static void TearDownTestSuite() { delete bus_; }

  void SetUp() override { seen_ = test::log_size(); }

  // The service log's messages since SetUp or the last call.
  std::vector<std::string> new_messages() {
    auto out = test::messages_since(seen_);
    seen_ = test::log_size();
    return out;
  }

  static test::PrivateBus* bus_;
  static VelmDbus* service_;
  std::size_t seen_ = 0;
};

test::PrivateBus* Jobs::bus_ = nullptr;
VelmDbus* Jobs::service_ = nullptr;

// An argument left as nullopt leaves its key out of the session, which the rows use for a property
// that can't be read.
json session(const char* id, std::optional<bool> active, std::optional<std::string> display) {
  json s{{"id", id}};
  if (active) s["active"] = *active;
  if (display) s["display"] = *display;
  return s;
}

TEST_F(Jobs, TheDisplayOfTheFirstActiveSessionThatHasOne) {
  const auto none = std::nullopt;
  struct Row {
    const char* what;
    std::optional<json> login1;  // absent: no login manager on the bus
    std::string display;
  };
  // Sessions are tried in order, and the first active one with a non-empty display wins; ":0" is
  // the answer when none does. The two read errors differ: without Display the next session is
  // tried, so ":3" is found, but without Active the whole lookup stops at ":0". A value without a
  // colon gets one in front and is otherwise kept, so "a b" becomes ":a b".
  const Row rows[] = {
      {"skips inactive and empty",
       json{{"sessions",
             {session("s1", false, ":1"), session("s2", true, ""), session("s3", true, ":2")}}},
       ":2"},
      {"a bare number gets its colon", json{{"sessions", {session("s1", true, "1")}}}, ":1"},
      {"none active", json{{"sessions", {session("s1", false, ":1")}}}, ":0"},
      {"no sessions", json{{"sessions", json::array()}}, ":0"},
      {"an unreadable Display skips its session",
       json{{"sessions", {session("s1", true, none), session("s2", true, ":3")}}}, ":3"},
      {"an unreadable Active ends the lookup",
       json{{"sessions", {session("s1", none, ":1"), session("s2", true, ":3")}}}, ":0"},
      {"a failing ListSessions",
       json{{"sessions", {session("s1", true, ":1")}}, {"fail", {"ListSessions"}}}, ":0"},
      {"a blank stays", json{{"sessions", {session("s1", true, "a b")}}}, ":a b"},
      {"no login manager", std::nullopt, ":0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<test::Login1StandIn> login1;
    if (row.login1) login1.emplace(*row.login1);
    EXPECT_EQ(service_->get_display(), row.display);
  }
  // Covers all rows at once, as nothing has read the log since SetUp.
  EXPECT_TRUE(new_messages().empty()) << "the lookup logged";
}

TEST_F(Jobs, AHungLoginManagerCostsAboutASecond) {
  // The answer would come after 5 s and lead to ":5". Getting ":0" in under 3 s shows that the
  // lookup gave up by itself, and the lower bound of 900 ms shows that it did wait first.
  test::Login1StandIn login1(json{{"sessions", {session("s1", true, ":5")}}, {"delay_ms", 5000}});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(service_->get_display(), ":0");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

// Phases: the state a row starts from, its lines, the signals' progress and the state after.
struct PhaseRow {
  const char* what;
  int phase, progress, count;  // before
  std::vector<std::string> lines;
  // The progress of each signal in the order sent; a repeated number means a repeated signal.
  std::vector<int> signals;
  int phase_after, progress_after, count_after;
};

// The filler comes on top of the given lines, so one trigger line and a filler of 19 make 20
// lines.
std::vector<std::string> lines(std::initializer_list<std::string> first, int filler = 0,
                               const std::string& with = "I: Unrelated line") {
  std::vector<std::string> out(first);
  for (int i = 0; i < filler; ++i) out.push_back(with);
  return out;
}

// Both ends are included: range(45, 50) holds six values.
std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST_F(Jobs, PhasesMoveTheProgress) {
  const PhaseRow rows[] = {
      {"no phase yet", 0, 0, 0, lines({"I: Checking Release signature"}), {}, 0, 0, 0},
      {"retrieving in lower case", 0, 0, 0, lines({"I: retrieving x"}), {0}, 1, 0, 1},
      {"the lowest phase wins", 0, 0, 0, lines({"Retrieving and Extracting"}), {0}, 1, 0, 1},
      {"a first Unpacking starts phase 3",
       0,
       0,
       0,
       lines({"I: Unpacking base-files"}),
       {50, 50},
       3,
       50,
       1},
      {"extracting in lower case is no phase 2", 1, 10, 3, lines({"I: extracting"}), {}, 1, 10, 4},
      {"only the next phase counts",
       1,
       10,
       3,
       lines({"I: Base system installed successfully."}),
       {},
       1,
       10,
       4},
      {"CONFIGURING starts phase 3", 2, 46, 30, lines({"I: CONFIGURING x"}), {50, 50}, 3, 50, 1},
      {"phase 1: the 20th line", 0, 0, 0, lines({"I: Retrieving x"}, 19), {0, 1}, 1, 1, 20},
      {"phase 1: the 40th line", 0, 0, 0, lines({"I: Retrieving x"}, 39), {0, 1, 2}, 1, 2, 40},
      {"phase 1: the 900th line reaches 45", 0, 0, 0, lines({"I: Retrieving x"}, 899), range(0, 45),
       1, 45, 900},
      {"phase 1 stops at 45", 0, 0, 0, lines({"I: Retrieving x"}, 1100), range(0, 45), 1, 45, 1101},
      {"phase 2: the 25th line", 1, 45, 7, lines({"I: Extracting x"}, 24), {45, 46}, 2, 46, 25},
      {"phase 2: the 125th line reaches 50", 1, 45, 7, lines({"I: Extracting x"}, 124),
       range(45, 50), 2, 50, 125},
      {"phase 3: the 1350th line reaches 95", 2, 50, 0, lines({"I: Unpacking x"}, 1349),
       range(50, 95), 3, 95, 1350},
      {"phase 4: the 100th line reaches 100", 3, 95, 0,
       lines({"I: Base system installed successfully."}, 99), range(95, 100), 4, 100, 100},
      {"phase 4 is final",
       4,
       97,
       2,
       lines({"I: Retrieving", "I: Unpacking", "Extracting"}),
       {},
       4,
       97,
       5},
      {"phase 1 ended early jumps up", 1, 30, 600, lines({"I: Extracting x"}), {45, 45}, 2, 45, 1},
      {"phase 1 ended at its top", 1, 45, 900, lines({"I: Extracting x"}), {45}, 2, 45, 1},
      {"a jump may go down", 0, 30, 0, lines({"I: Retrieving x"}), {0, 0}, 1, 0, 1},
      {"blank lines count", 1, 0, 0, lines({}, 20, ""), {1}, 1, 1, 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new client for each row, entered below as the build's caller, so signals of earlier rows
    // don't mix with this row's.
    test::JobClient client("buildStatusChanged");
    {
      // The lock covers only the setting of the state and is released before the lines are fed in.
      std::lock_guard lock(service_->build_lock);
      service_->build_caller = client.unique_name();
      service_->base_environment = "e7";
      service_->current_build_phase = row.phase;
      service_->current_build_progress = row.progress;
      service_->phase_line_count = row.count;
    }
    // Throws away what was logged before this row's lines, so the counts below start from nothing.
    new_messages();
    for (const auto& line : row.lines) service_->_process_line(line);
    service_->buildStatusChanged("end", 0, 9, "");  // marks the end of this row's signals
    auto signals = client.until_final(10s);
    ASSERT_FALSE(signals.empty());
    // Takes off the "end" marker; what remains comes from the row's lines and must carry the
    // environment's name and status 1.
    signals.pop_back();
    std::vector<int> progress;
    for (const auto& s : signals) {
      EXPECT_EQ(s.name, "e7");
      EXPECT_EQ(s.status, 1);
      EXPECT_EQ(s.error_info, "");
      progress.push_back(s.progress);
    }
    EXPECT_EQ(progress, row.signals);
    EXPECT_EQ(service_->current_build_phase, row.phase_after);
    EXPECT_EQ(service_->current_build_progress, row.progress_after);
    EXPECT_EQ(service_->phase_line_count, row.count_after);

    // Every line logs its progress and count; every counted line its counting.
    const auto messages = new_messages();
    const std::size_t n = row.lines.size();
    std::size_t progress_lines = 0, count_lines = 0, counting = 0;
    for (const auto& m : messages) {
      progress_lines += m.rfind("INFO - Build progress: ", 0) == 0;
      count_lines += m.rfind("INFO - phase line count: ", 0) == 0;
      // back() needs a non-empty string, which the prefix match to its left guarantees.
      counting += m.rfind("INFO - Build progress=======: ", 0) == 0 && m.back() == '%';
    }
    EXPECT_EQ(progress_lines, n);
    EXPECT_EQ(count_lines, n);
    // Lines before the first phase are logged but not counted, so a row that never leaves phase 0
    // expects none.
    EXPECT_EQ(counting, row.phase_after == 0 ? 0 : n);
    // Compares the log with the bus for the row's last progress value only: after a jump to 45
    // both must show it twice, and in a row without signals both counts are zero.
    EXPECT_EQ(
        test::count_of(messages, "INFO - emit signal: " + std::to_string(row.progress_after) + "%"),
        static_cast<std::size_t>(
            std::count(row.signals.begin(), row.signals.end(), row.progress_after)));
  }
}

TEST_F(Jobs, APhaseStartIsLoggedTwice) {
  {
    // The shared service still holds the phase the test before it ended in, and a trigger of a
    // phase already reached would start nothing.
    std::lock_guard lock(service_->build_lock);
    service_->base_environment = "e7";
    service_->current_build_phase = 0;
    service_->current_build_progress = 0;
    service_->phase_line_count = 0;
  }
  new_messages();
  service_->_process_line("I: Retrieving Packages");
  // The whole list is compared, so order and number of the records matter. Progress was 0 and
  // stays 0, so there is one emit record, the one from the phase's start.
  EXPECT_EQ(new_messages(), (std::vector<std::string>{
                                "INFO - !!! Phase 1 trigger matched !!!",
                                "INFO - Build phase 1 started", "INFO - Build phase 1 started",
                                "INFO - emit signal: 0%", "INFO - Build progress=======: 0%",
                                "INFO - Build progress: 0", "INFO - phase line count: 1"}));
  service_->_process_line("I: Extracting base-files...");
  // Here progress goes from 0 to 45, so a second emit record follows after the line's own progress
  // and count. The "trigger matched" record belongs to phase 1 alone.
  EXPECT_EQ(new_messages(), (std::vector<std::string>{
                                "INFO - Build phase 2 started", "INFO - Build phase 2 started",
                                "INFO - emit signal: 45%", "INFO - Build progress=======: 45%",
                                "INFO - Build progress: 45", "INFO - phase line count: 1",
                                "INFO - emit signal: 45%"}));
}

// The log of a real debootstrap --verbose (data/README.md says how it was made), replayed line by
// line: the signals and the service log must stay as the golden file has them.
TEST_F(Jobs, ARecordedBootstrapAgainstItsGoldenFile) {
  const fs::path data = test::source_dir() / "tests/bus/velmdbus/data";
  std::ifstream in(data / "debootstrap-verbose.log");
  ASSERT_TRUE(in) << "no recording";
  test::JobClient client("buildStatusChanged");
  {
    std::lock_guard lock(service_->build_lock);
    service_->build_caller = client.unique_name();
    service_->base_environment = "bookworm";
    service_->current_build_phase = 0;
    service_->current_build_progress = 0;
    service_->phase_line_count = 0;
  }
  new_messages();
  std::size_t n = 0;
  // Lines are stripped before they go in, and n counts them for the check on the recording's
  // length.
  for (std::string line; std::getline(in, line); ++n) service_->_process_line(text::strip(line));
  service_->buildStatusChanged("end", 0, 9, "");
  auto signals = client.until_final(30s);
  signals.pop_back();
  std::string got;
  // Signals come first and log messages after them, so the golden file doesn't show how the two
  // interleave.
  for (const auto& s : signals) got += "signal " + s.name + " " + std::to_string(s.progress) + "\n";
  for (const auto& m : new_messages()) got += m + "\n";
  // Together with the final phase, this guards against a recording that is cut short, which could
  // otherwise match a golden file made from it.
  EXPECT_GT(n, 100u);
  EXPECT_EQ(service_->current_build_phase, 4);
  const fs::path golden = data / "debootstrap-verbose.golden";
  // Setting the variable to any value, even an empty one, rewrites the golden file from this run.
  // The comparison below then matches by construction, so the changed file itself has to be read
  // before it is kept.
  if (std::getenv("VELM_UPDATE_GOLDEN")) test::write_file(golden, got);
  EXPECT_EQ(got, read_file(golden));
}

}  // namespace
}  // namespace velm
