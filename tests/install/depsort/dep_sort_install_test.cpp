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

}  // namespace
}  // namespace velm::depsort
