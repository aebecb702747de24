// The reply check and the status texts.
#include "scanner-bridge/common/check_state.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "scanner-bridge/common/sane_logger.h"
#include "scanner-bridge/common/status_text.h"
#include "support/support.h"

namespace {

using vodo::Message;

// The array's order is the mapping from code to text: 5 is "End of file" and 11 "Access denied". A
// new text needs the loop bound raised with it.
TEST(StatusText, EveryCodeHasItsTextAndOthersAreUnknown) {
  const char* texts[] = {"Everything A-OK",     "Operation not supported",
                         "Operation cancelled", "Device busy",
                         "Invalid argument",    "End of file",
                         "Document jammed",     "No document",
                         "Cover open",          "I/O error",
                         "Out of memory",       "Access denied"};
  for (int i = 0; i < 12; ++i) {
    EXPECT_STREQ(sane_vodo_strstatus(static_cast<SANE_Status>(i)), texts[i]);
  }
  // 12 is the first value past the table and -1 the last before it, so a lookup that checks one
  // bound only is caught.
  for (int status : {12, -1, 1000}) {
    EXPECT_STREQ(sane_vodo_strstatus(static_cast<SANE_Status>(status)), "Unknown SANE status");
  }
}

// Each row passes a reply to checkState as the answer to vodo_start. An error text or a wrong name
// gives 11 even where the status is 0, and a missing status counts as 0. Other statuses come back
// unchanged, even 262144 or -7; 5 and 7 are logged as information, the rest as errors.
TEST(CheckState, JudgesRepliesAndLogsWhatIsWrong) {
  velm::test::TempDir dir;
  const std::string log = (dir / "log").string();
  initSaneLogger(log.c_str());
  const struct {
    const char* what;
    Message reply;
    int status;
    const char* line;  // the level and text logged, empty for none
  } rows[] = {
      {"good", {{"B_FUNC_NAME", QString("vodo_start")}, {"B_SANE_STATUS", 0}}, 0, ""},
      {"no status is good", {{"B_FUNC_NAME", QString("vodo_start")}}, 0, ""},
      {"error text wins",
       {{"B_FUNC_NAME", QString("vodo_start")}, {"B_SANE_STATUS", 0}, {"B_ERROR", QString("bad")}},
       11,
       "[ERROR] vodo_start error : bad"},
      {"other name",
       {{"B_FUNC_NAME", QString("vodo_read")}},
       11,
       "[ERROR] vodo_startfuncName error : vodo_read"},
      {"empty reply", {}, 11, "[ERROR] vodo_startfuncName error : "},
      {"end of file",
       {{"B_FUNC_NAME", QString("vodo_start")}, {"B_SANE_STATUS", 5}},
       5,
       "[INFO] vodo_start : End of file"},
      {"no docs",
       {{"B_FUNC_NAME", QString("vodo_start")}, {"B_SANE_STATUS", 7}},
       7,
       "[INFO] vodo_start : No document"},
      {"io error",
       {{"B_FUNC_NAME", QString("vodo_start")}, {"B_SANE_STATUS", 9}},
       9,
       "[ERROR] vodo_start  status error : 9 I/O error"},
      {"unknown status",
       {{"B_FUNC_NAME", QString("vodo_start")}, {"B_SANE_STATUS", 12}},
       12,
       "[ERROR] vodo_start  status error : 12 Unknown SANE status"},
      {"status far beyond the codes",
       {{"B_FUNC_NAME", QString("vodo_start")}, {"B_SANE_STATUS", 262144}},
       262144,
       "[ERROR] vodo_start  status error : 262144 Unknown SANE status"},
      {"negative status",
       {{"B_FUNC_NAME", QString("vodo_start")}, {"B_SANE_STATUS", -7}},
       -7,
       "[ERROR] vodo_start  status error : -7 Unknown SANE status"},
  };
  for (const auto& row : rows) {
    // All rows log to one file, so its size before the call marks where this row's output starts.
    const size_t before = velm::test::read_file(log).size();
    // Keeps whatever the call prints to stderr out of the test output; the captured text is
    // dropped unjudged.
    testing::internal::CaptureStderr();
    EXPECT_EQ(checkState(row.reply, "vodo_start"), row.status) << row.what;
    testing::internal::GetCapturedStderr();
    const std::string added = velm::test::read_file(log).substr(before);
    // An empty line demands that nothing at all was logged.
    if (*row.line == '\0') {
      EXPECT_EQ(added, "") << row.what;
    } else {
      // Text before the level is left open, but the newline pins the end: the empty reply must log
      // nothing after "error : ".
      EXPECT_NE(added.find(std::string(row.line) + "\n"), std::string::npos)
          << row.what << ": " << added;
    }
  }
}

}  // namespace
