// The argv runner against real programs: status, output, input, and what cannot start.
#include "common/process/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

namespace velm::process {
namespace {

TEST(Run, StatusAndOutputInTheOrderWritten) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string output;
  };
  // A negative status is the signal that ended the child. The first row's order can only come out
  // right if both streams go into one pipe.
  const std::vector<Case> cases = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; echo out2"}, 0, "out\nerr\nout2\n"},
      {{"/bin/sh", "-c", "exit 3"}, 3, ""},
      {{"/bin/sh", "-c", "kill -9 $$"}, -9, ""},
      {{"printf", "%s|", "a b", "$(id)", "it's"}, 0, "a b|$(id)|it's|"},  // no shell sees them
      {{"/bin/sh", "-c", "printf '\\377\\r\\n'"}, 0, "\xFF\r\n"},         // bytes as they are
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.argv);
    EXPECT_EQ(r.status, c.status) << c.argv.back();
    EXPECT_EQ(r.output, c.output) << c.argv.back();
  }
}

TEST(Run, InputReachesTheChildAndLargeStreamsDoNotBlock) {
  EXPECT_EQ(run({"cat"}, {.input = "one\ntwo"}).output, "one\ntwo");
  EXPECT_EQ(run({"cat"}, {.input = ""}).output, "");
  // Both ways far beyond a pipe's buffer at the same time.
  const std::string big(3 << 20, 'x');
  // cat stops reading once its own output pipe is full, so the runner has to read while it still
  // writes; sending all 3 MiB first would hang both sides.
  const RunResult r = run({"cat"}, {.input = big});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.size(), big.size());
}

TEST(Run, AChildThatStopsReadingEndsNormally) {
  // The shell ends with most of the 1 MiB unread. The broken pipe this gives the writer must
  // neither kill the caller nor change the child's status.
  const RunResult r = run({"/bin/sh", "-c", "head -c 1 >/dev/null; echo done"},
                          {.input = std::string(1 << 20, 'y')});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "done\n");
}

TEST(Run, StandardErrorCanStayTheCallersOrBeCapturedApart) {
  const RunResult r = run({"/bin/sh", "-c", "echo out; echo err >&2"}, {.merge_stderr = false});
  EXPECT_EQ(r.output, "out\n");
  // Both streams far beyond a pipe's buffer, written alternately: neither blocks the other.
  const SplitRunResult apart =
      run_split({"/bin/sh", "-c",
                 "echo out; printf 'err\\n' >&2; head -c 200000 /dev/zero; "
                 "head -c 300000 /dev/zero >&2; exit 4"});
  EXPECT_EQ(apart.status, 4);
  // The 4 is the length of "out\n", written before the zero bytes; "err\n" adds the same to the
  // other stream.
  EXPECT_EQ(apart.output.size(), 4u + 200000u);
  EXPECT_EQ(apart.output.substr(0, 4), "out\n");
  EXPECT_EQ(apart.error.size(), 4u + 300000u);
  EXPECT_EQ(apart.error.substr(0, 4), "err\n");
}

TEST(Run, AProgramThatCannotStartThrows) {
  EXPECT_THROW(run({"/nonexistent/program"}), std::system_error);
  EXPECT_THROW(run({}), std::system_error);
  // Nothing of the failed start stays open.
  const int before = ::dup(0);
  ::close(before);
  // dup() returns the lowest free descriptor, so a pipe end left open by this failed start would
  // take the number in `before` and push `after` higher.
  EXPECT_THROW(run({"no-such-program-anywhere"}), std::system_error);
  const int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(after, before);
}

TEST(Run, CheckedRunsThrowTheWordsStatusAndOutput) {
  EXPECT_EQ(run_checked({"/bin/sh", "-c", "echo fine"}).output, "fine\n");
  try {
    // The word after the script becomes the shell's $0 and does not affect the run; it is there to
    // show how the message quotes it.
    run_checked({"/bin/sh", "-c", "echo no way; exit 4", "it's"});
    ADD_FAILURE() << "no failure";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.status, 4);
    EXPECT_EQ(e.argv.back(), "it's");
    // Words that need no quoting stay bare. The quote in "it's" closes the single quotes, stands
    // in double quotes and opens them again, and the output keeps its final newline.
    EXPECT_STREQ(
        e.what(),
        "command /bin/sh -c 'echo no way; exit 4' 'it'\"'\"'s' ended with status 4: no way\n");
  }
}

}  // namespace
}  // namespace velm::process
