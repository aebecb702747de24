// The computed order installed for real, one file at a time, into a throwaway dpkg root.
#include <gtest/gtest.h>

#include <algorithm>

#include "install/depsort/dep_sort.h"
#include "support/deb_fixture.h"
#include "support/support.h"

namespace velm::depsort {
namespace {

using test::build_deb;
using test::DpkgRoot;
using test::TempDir;

TEST(DepSortInstallTest, ComputedOrderInstallsAndTheReverseFails) {
  TempDir dir("velm-depsort-install");
  const test::fs::path debs = dir / "debs";
  // Input order is the reverse of what dpkg needs: Pre-Depends, Provides and "=" in one chain.
  std::vector<std::string> batch = {
      build_deb({"top",
                 "1.0",
                 "all",
                 {{"Depends", "base-virt, exact (= 2.0)"}, {"Pre-Depends", "pre"}},
                 {{"/opt/velm-test/top", "top\n"}}},
                debs),
      build_deb(
          {"exact", "2.0", "all", {{"Depends", "pre (= 1.0)"}}, {{"/opt/velm-test/exact", "x\n"}}},
          debs),
      build_deb({"pre", "1.0", "all", {{"Pre-Depends", "base"}}, {{"/opt/velm-test/pre", "p\n"}}},
                debs),
      build_deb(
          {"base", "1.0", "all", {{"Provides", "base-virt"}}, {{"/opt/velm-test/base", "b\n"}}},
          debs),
  };

  DepSort sorter;
  std::vector<std::string> order = sorter.analyze(batch);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order, (std::vector<std::string>{batch[3], batch[2], batch[1], batch[0]}));

  DpkgRoot root(dir / "ordered");
  for (const std::string& deb : order) {
    auto [status, out] = root.install(deb);
    EXPECT_EQ(status, 0) << deb << "\n" << out;
  }
  for (const char* name : {"base", "pre", "exact", "top"})
    EXPECT_EQ(root.status(name), "ii ") << name;

  DpkgRoot reversed(dir / "reversed");
  std::vector<std::string> backwards(order.rbegin(), order.rend());
  auto [status, out] = reversed.install(backwards.front());
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(reversed.status("top"), "ii ");
}

// The command the report prints, run as printed (sudo and dpkg aimed at a throwaway root), on
// batches whose Pre-Depends dpkg must configure before it unpacks the package that needs them.
TEST(DepSortInstallTest, ThePrintedCommandInstallsTheBatch) {
  TempDir dir("velm-depsort-command");
  struct Row {
    const char* name;
    std::vector<test::DebSpec> batch;  // in input order
    std::size_t runs;
  };
  const std::vector<Row> rows = {
      // As gawk and libsigsegv2: one dpkg -i of both stops at the unconfigured library.
      {"a Pre-Depends inside the batch",
       {{"velm-awk", "1.0", "all", {{"Pre-Depends", "velm-sigsegv"}}},
        {"velm-sigsegv", "1.0", "all"},
        {"velm-report", "1.0", "all", {{"Depends", "velm-awk"}}}},
       2},
      {"a Pre-Depends on what a batch package provides",
       {{"velm-user", "1.0", "all", {{"Pre-Depends", "velm-virtual"}}},
        {"velm-provider", "1.0", "all", {{"Provides", "velm-virtual"}}}},
       2},
      {"a chain of Pre-Depends",
       {{"velm-c", "1.0", "all", {{"Pre-Depends", "velm-b"}}},
        {"velm-b", "1.0", "all", {{"Pre-Depends", "velm-a"}}},
        {"velm-a", "1.0", "all"},
        {"velm-a2", "1.0", "all", {{"Depends", "velm-a"}}}},
       3},
      {"Depends only",
       {{"velm-top", "1.0", "all", {{"Depends", "velm-lib"}}}, {"velm-lib", "1.0", "all"}},
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string place = row.name;
    std::replace(place.begin(), place.end(), ' ', '-');
    const test::fs::path debs = dir / place / "debs";
    std::vector<std::string> batch;
    for (const auto& spec : row.batch) batch.push_back(build_deb(spec, debs));

    DepSort sorter;
    const std::vector<std::string> order = sorter.analyze(batch);
    ASSERT_EQ(order.size(), batch.size());
    ENABLE_LOGGING = true;
    ::testing::internal::CaptureStdout();
    sorter.gen_install_cmd(order);
    const std::string report = ::testing::internal::GetCapturedStdout();
    ENABLE_LOGGING = false;
    const std::size_t at = report.find("\nsudo dpkg -i ");
    ASSERT_NE(at, std::string::npos) << report;
    const std::string command = report.substr(at + 1, report.find('\n', at + 1) - at - 1);
    std::size_t runs = 1;
    for (std::size_t p = 0; (p = command.find(" && ", p)) != std::string::npos; ++p) ++runs;
    EXPECT_EQ(runs, row.runs) << command;

    DpkgRoot root(dir / place / "root");
    auto [status, out] = test::sh("sudo() { \"$@\"; }; dpkg() { command dpkg --root='" +
                                  root.path().string() + "' \"$@\"; }; " + command);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    for (const auto& spec : row.batch) EXPECT_EQ(root.status(spec.package), "ii ") << spec.package;

    // The fault the split mends: the whole batch in one run.
    if (row.runs > 1) {
      DpkgRoot single(dir / place / "single");
      std::vector<std::string> argv = {"dpkg", "--root=" + single.path().string(), "-i"};
      argv.insert(argv.end(), order.begin(), order.end());
      EXPECT_NE(test::run(argv).first, 0);
    }
  }
}

}  // namespace
}  // namespace velm::depsort
