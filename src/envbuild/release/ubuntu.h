// Ubuntu and its releases U16 to U24: parameters answered from built-in data, no file.
#pragma once

#include <string>
#include <vector>

#include "envbuild/release/base_release.h"

namespace velm {

class Ubuntu : public BaseRelease {
 public:
  Ubuntu();

  std::string MIRRORS;
  std::vector<std::string> COMPONENTS;
  std::vector<std::string> INCLUDES;
  std::vector<std::string> EXTRA_INCLUDES;
  // The archive's keyring (Debian's package ubuntu-keyring), named so that the build can say
  // what to install when it is missing.
  std::string KEYRING;
  std::string BUILD_SUITE;                 // set by each release
  std::vector<std::string> EXTRA_MIRRORS;  // set by each release

 protected:
  // The release's suite and its two extra source lines, "<suite>-updates" then
  // "<suite>-backports".
  void set_suite(const std::string& suite);

  Json parameter(const std::string& key) const override;
  bool parameters_exist() const override { return true; }
};

// The five Ubuntu releases, one suite each.
class U16 : public Ubuntu {
 public:
  U16() { set_suite("xenial"); }
};
class U18 : public Ubuntu {
 public:
  U18() { set_suite("bionic"); }
};
class U20 : public Ubuntu {
 public:
  U20() { set_suite("focal"); }
};
class U22 : public Ubuntu {
 public:
  U22() { set_suite("jammy"); }
};
class U24 : public Ubuntu {
 public:
  U24() { set_suite("noble"); }
};

}  // namespace velm
