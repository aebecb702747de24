// Libraries opened on first use: what a caller gets when the library or a symbol is missing,
// and the loader's search without loading.
#include "common/loader/shared_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/support.h"

namespace velm::loader {
namespace {

TEST(SharedLibrary, ResolvesAFunctionOnFirstUse) {
  SharedLibrary libc("libc.so.6");
  auto* length = libc.resolve<std::size_t(const char*)>("strlen");
  EXPECT_EQ(length("velm"), 4u);
  EXPECT_EQ(libc.handle(), libc.handle());
}

TEST(SharedLibrary, MissingLibraryOrSymbolNamesBoth) {
  SharedLibrary missing("libvelm-none.so.0");
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failure is not remembered as a handle
    try {
      missing.handle();
      FAIL() << "opened a library that is not there";
    } catch (const LoadError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("cannot load libvelm-none.so.0: ")) << e.what();
    }
  }
  SharedLibrary libc("libc.so.6");
  try {
    libc.symbol("velm_no_such_function");
    FAIL() << "found a symbol that is not there";
  } catch (const LoadError& e) {
    EXPECT_STREQ(e.what(), "libc.so.6 has no velm_no_such_function");
  }
}

TEST(LoaderFinds, SearchesLibraryPathCacheAndDefaults) {
  const test::TempDir dir;
  test::write_file(dir / "libvelm-here.so.1", "");
  const char* saved = std::getenv("LD_LIBRARY_PATH");
  const std::string old = saved ? saved : "";
  ::setenv("LD_LIBRARY_PATH", ("/nonexistent::" + dir.path().string()).c_str(), 1);
  const struct {
    const char* name;
    bool found;
  } cases[] = {
      {"libc.so.6", true},           // the cache
      {"libvelm-here.so.1", true},   // a later directory of LD_LIBRARY_PATH
      {"libvelm-none.so.0", false},  // nowhere
      {"c.so.6", false},             // a tail of a cached name is not that name
  };
  for (const auto& c : cases) EXPECT_EQ(loader_finds(c.name), c.found) << c.name;
  if (saved) {
    ::setenv("LD_LIBRARY_PATH", old.c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
}

}  // namespace
}  // namespace velm::loader
