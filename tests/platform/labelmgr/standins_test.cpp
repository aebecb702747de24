// The security-library stand-ins answer every call like the C libraries they replace: file names
// are bytes, and nothing may be thrown back at the caller.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/support.h"

namespace velm::test {
namespace {

template <class Fn>
Fn* symbol(const char* library, const char* name) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  return reinterpret_cast<Fn*>(dlsym(handle, name));
}

TEST(SecurityStandins, PathsThatAreNotUtf8AreRecordedNotThrown) {
  TempDir dir{"velm-standins"};
  setenv("LABELMGR_STANDIN_RECORD", (dir / "label.jsonl").c_str(), 1);
  setenv("EXECTL_WLIST_STANDIN_RECORD", (dir / "exectl.jsonl").c_str(), 1);
  auto* label = symbol<std::int32_t(char**, const char*)>(LABELMGR_STANDIN, "setLabelForVelm");
  auto* base = symbol<std::int32_t(char**, char**)>(LABELMGR_STANDIN, "setLabelForVelmBaseFiles");
  auto* interpreter =
      symbol<std::int32_t(const char*)>(LABELMGR_STANDIN, "setLabelForVelmInterpreter");
  auto* wlist = symbol<std::int32_t(char**, std::size_t)>(EXECTL_STANDIN, "exectl_wlist_multi_add");
  ASSERT_TRUE(label && base && interpreter && wlist) << dlerror();

  std::string latin1 = "/opt/app/caf\xE9";  // a Latin-1 file name from an old package
  char* files[] = {latin1.data(), nullptr};
  EXPECT_EQ(label(files, "app"), 0);
  EXPECT_EQ(base(files, files), 0);
  EXPECT_EQ(interpreter(latin1.c_str()), 0);
  EXPECT_EQ(wlist(files, 1), 1);
  const std::string labels = read_file(dir / "label.jsonl");
  EXPECT_EQ(std::count(labels.begin(), labels.end(), '\n'), 3) << labels;
  EXPECT_NE(read_file(dir / "exectl.jsonl").find("caf"), std::string::npos);
}

}  // namespace
}  // namespace velm::test
