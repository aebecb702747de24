// The Debian package-name check that guards commands and paths.
#include "common/process/debian_name.h"

#include <gtest/gtest.h>

namespace velm::process {
namespace {

TEST(DebianName, ThePattern) {
  for (const char* good : {"libc6", "g++", "xz-utils", "libstdc++6", "0ad", "a.b"}) {
    EXPECT_TRUE(is_debian_package_name(good)) << good;
  }
  // "a" is too short, "Libc6" has a capital, "-rf", ".hidden" and "+x" begin with characters
  // allowed only later in a name, and "pkg\n" must not pass as "pkg".
  for (const char* bad : {"", "a", "Libc6", "-rf", ".hidden", "+x", "a b", "a/b", "a;b", "../x",
                          "pkg\n", "libc6:amd64", "\xE4\xB8\xAD\xE6\x96\x87"}) {
    EXPECT_FALSE(is_debian_package_name(bad)) << bad;
  }
}

TEST(DebianName, ReferencesMayNameAnArchitecture) {
  for (const char* good : {"libc6", "libc6:amd64", "libstdc++6:i386", "gcc-12:arm64", "a.b:x32"}) {
    EXPECT_TRUE(is_debian_package_reference(good)) << good;
  }
  // An architecture needs text after a single colon, in lower case. "a:amd64" fails on its name
  // part, which is too short.
  for (const char* bad : {"libc6:", ":amd64", "libc6:AMD64", "libc6:-x", "libc6:amd64:i386",
                          "a:amd64", "libc6:am d64", "libc6:amd64;x", "Libc6:amd64"}) {
    EXPECT_FALSE(is_debian_package_reference(bad)) << bad;
  }
}

}  // namespace
}  // namespace velm::process
