// Security labels and the execution whitelist, through the real run-time loading of the
// stand-in libraries at their fixed paths (run in the sandbox).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/utils/host_message.h"
#include "support/fresh_process.h"
#include "support/support.h"

namespace velm::test {
namespace {

const fs::path kLabelLib = "/usr/lib/libmirtlabelmgr.so";
const fs::path kExectlLib = "/usr/lib/libovsec2_exectl_wlist.so.0.0.0";

std::vector<nlohmann::json> calls(const fs::path& record) {
  std::vector<nlohmann::json> out;
  if (!fs::exists(record)) return out;
  std::istringstream in(read_file(record));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

class LabelsTest : public ::testing::Test {
 public:
  // A fresh file renamed into place: rewriting a loaded library in place would corrupt it.
  static void install(const fs::path& built, const fs::path& at) {
    // The temporary name sits beside the target because a rename cannot cross file systems. A
    // process that has the old library mapped keeps the old file.
    const fs::path tmp = at.string() + ".new";
    fs::copy_file(built, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, at);
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "installs libraries under /usr/lib";
    setenv("LABELMGR_STANDIN_RECORD", (dir / "label.jsonl").c_str(), 1);
    setenv("EXECTL_WLIST_STANDIN_RECORD", (dir / "exectl.jsonl").c_str(), 1);
    // ResultsReachTheCallerUnchanged sets these and does not clear them, so a forced result would
    // otherwise leak into later tests in this process.
    unsetenv("LABELMGR_STANDIN_RESULT");
    unsetenv("EXECTL_WLIST_STANDIN_RESULT");
  }
  static void install_both() {
    install(LABELMGR_STANDIN, kLabelLib);
    install(EXECTL_STANDIN, kExectlLib);
  }
  std::vector<nlohmann::json> label_calls() const { return calls(dir / "label.jsonl"); }
  std::vector<nlohmann::json> exectl_calls() const { return calls(dir / "exectl.jsonl"); }

  TempDir dir{"velm-labels"};
};

TEST_F(LabelsTest, LabelCallsPassTheirTextsAndArrays) {
  install_both();
  EXPECT_EQ(HostMessage::mirt_set_label_for_velm({"/opt/app/bin/a", "/opt/app/lib/b.so"}, "app"),
            0);
  EXPECT_EQ(HostMessage::mirt_set_label_for_velm({}, "empty-app"), 0);
  EXPECT_EQ(HostMessage::mirt_set_label_for_velm_interpreter("/var/velm-e7u1"), 0);
  EXPECT_EQ(HostMessage::mirt_set_label_for_velm_base_files(
                {"/opt/velm-applications/shadow/merge/usr/bin/dpkg", "m/usr/bin/systemctl"},
                {"/usr/bin/dpkg", "/usr/bin/systemctl"}),
            0);

  // The record keeps call order, so got[0] to got[3] match the four calls above one for one.
  const auto got = label_calls();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], nlohmann::json::parse(R"({"call":"setLabelForVelm",
      "app_files":["/opt/app/bin/a","/opt/app/lib/b.so"],"app_name":"app"})"));
  // An empty list is an array holding only its null slot; the library is still called.
  EXPECT_EQ(got[1]["app_files"], nlohmann::json::array());
  EXPECT_EQ(got[1]["app_name"], "empty-app");
  EXPECT_EQ(got[2], nlohmann::json::parse(
                        R"({"call":"setLabelForVelmInterpreter","path":"/var/velm-e7u1"})"));
  EXPECT_EQ(got[3]["velm_files"][0], "/opt/velm-applications/shadow/merge/usr/bin/dpkg");
  EXPECT_EQ(got[3]["host_files"],
            nlohmann::json::parse(R"(["/usr/bin/dpkg","/usr/bin/systemctl"])"));
}

TEST_F(LabelsTest, ResultsReachTheCallerUnchanged) {
  install_both();
  // The values change while the libraries stay loaded. A positive 7 must come through just like
  // the negative ones, so the wrappers may not reduce a result to success or failure.
  for (const char* result : {"-1", "7", "-42"}) {
    SCOPED_TRACE(result);
    setenv("LABELMGR_STANDIN_RESULT", result, 1);
    setenv("EXECTL_WLIST_STANDIN_RESULT", result, 1);
    const int want = std::atoi(result);
    EXPECT_EQ(HostMessage::mirt_set_label_for_velm({"/x"}, "app"), want);
    EXPECT_EQ(HostMessage::mirt_set_label_for_velm_interpreter("/x"), want);
    EXPECT_EQ(HostMessage::mirt_set_label_for_velm_base_files({"/a"}, {"/b"}), want);
    EXPECT_EQ(HostMessage::mirt_exectl_xattr_multi_set({"/x"}, 1), want);
  }
}

TEST_F(LabelsTest, WhitelistGetsCountPlusOneSlotsEndingInNull) {
  install_both();
  EXPECT_EQ(HostMessage::mirt_exectl_xattr_multi_set({"/a", "/b", "/c"}, 3), 3);
  EXPECT_EQ(HostMessage::mirt_exectl_xattr_multi_set({}, 0), 0);
  const auto got = exectl_calls();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], nlohmann::json::parse(R"({"call":"exectl_wlist_multi_add","count":3,
      "paths":["/a","/b","/c"],"last_slot_null":true})"));
  EXPECT_EQ(got[1]["count"], 0);
  EXPECT_EQ(got[1]["last_slot_null"], true);
}

TEST_F(LabelsTest, WhitelistRefusesACountThatDiffersFromThePaths) {
  install_both();
  // One count is too small and one too large. A small one would silently drop /c; a large one
  // would send the library past the end of the array. The refusal must come before the call, so
  // the record stays empty.
  EXPECT_THROW(HostMessage::mirt_exectl_xattr_multi_set({"/a", "/b", "/c"}, 2),
               std::invalid_argument);
  EXPECT_THROW(HostMessage::mirt_exectl_xattr_multi_set({"/a"}, 3), std::invalid_argument);
  EXPECT_TRUE(exectl_calls().empty()) << "the library was called";
}

TEST_F(LabelsTest, ATextHoldingNulIsRefused) {
  install_both();
  // The explicit length keeps the text whole: 6 characters, the NUL, then 11 more make 18. Passed
  // on as a C string it would end at /opt/a, and the library would label a different path from the
  // one given.
  const std::string bad("/opt/a\0/etc/shadow", 18);
  EXPECT_THROW(HostMessage::mirt_set_label_for_velm({bad}, "app"), std::invalid_argument);
  EXPECT_THROW(HostMessage::mirt_set_label_for_velm_interpreter(bad), std::invalid_argument);
  EXPECT_TRUE(label_calls().empty());
}

// Scenarios that need a process in which neither library is loaded yet run in a fresh copy of
// this program. Each argument is a step; the child prints "<step>: <outcome>" per step.
VELM_FRESH_CASE(labels) {
  // The steps share one process, so what an earlier step loaded, or failed to load, is still in
  // effect for the next. The name is printed before the call, so the outcome lands on the same
  // line.
  for (const auto& step : args) {
    std::cout << step << ": ";
    try {
      if (step == "label") {
        std::cout << HostMessage::mirt_set_label_for_velm({"/x"}, "app");
      } else if (step == "interpreter") {
        std::cout << HostMessage::mirt_set_label_for_velm_interpreter("/x");
      } else if (step == "base") {
        std::cout << HostMessage::mirt_set_label_for_velm_base_files({}, {});
      } else if (step == "exectl") {
        std::cout << HostMessage::mirt_exectl_xattr_multi_set({"/x"}, 1);
      } else if (step == "install-label") {
        LabelsTest::install(LABELMGR_STANDIN, kLabelLib);
        std::cout << "done";
      }
    } catch (const LibraryLoadError& e) {
      // A load failure becomes part of the output and the child still exits with 0. Other
      // exceptions are not caught here.
      std::cout << "LibraryLoadError " << e.what();
    }
    std::cout << "\n";
  }
  return 0;
}

// Runs the steps in one child and returns its output, one line per step. A bad exit status is
// recorded with EXPECT, so the lines are still returned for comparison.
std::vector<std::string> fresh_lines(const std::vector<std::string>& steps) {
  auto [status, out] = run_fresh("labels", steps);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST_F(LabelsTest, LabelLibraryMissingInAFreshProcess) {
  // Deleting the file would prove nothing in this process, where an earlier test may already have
  // loaded the library.
  fs::remove(kLabelLib);
  install(EXECTL_STANDIN, kExectlLib);
  // Installed later, it is found on the next call.
  EXPECT_THAT(
      fresh_lines({"label", "interpreter", "base", "exectl", "install-label", "interpreter"}),
      ElementsAre(StartsWith("label: LibraryLoadError"),
                  StartsWith("interpreter: LibraryLoadError"), StartsWith("base: LibraryLoadError"),
                  "exectl: 1", "install-label: done", "interpreter: 0"));
  // The three failed label steps left no record. The one entry comes from the last step, after the
  // library was installed, so a failed load must not be remembered.
  ASSERT_EQ(label_calls().size(), 1u);
  EXPECT_EQ(label_calls()[0]["call"], "setLabelForVelmInterpreter");
}

TEST_F(LabelsTest, WhitelistLibraryMissingInAFreshProcess) {
  fs::remove(kExectlLib);
  install(LABELMGR_STANDIN, kLabelLib);
  // The mirror case: a missing whitelist library must not stop the label calls.
  EXPECT_THAT(fresh_lines({"exectl", "label"}),
              ElementsAre(StartsWith("exectl: LibraryLoadError"), "label: 0"));
  EXPECT_TRUE(exectl_calls().empty());
}

TEST_F(LabelsTest, FunctionMissingInAFreshProcess) {
  // Loading succeeds here and the function lookup fails. The caller gets the same exception type,
  // with the missing function's name in its text.
  install(EXECTL_STANDIN, kLabelLib);  // a library at the path without the label functions
  EXPECT_THAT(fresh_lines({"label"}),
              ElementsAre(::testing::AllOf(StartsWith("label: LibraryLoadError"),
                                           ::testing::HasSubstr("setLabelForVelm"))));
}

}  // namespace
}  // namespace velm::test
