#include "common/deb/version.h"

// The base class alone: the comparison is a virtual call on APT's object, so nothing of
// libapt-pkg is linked and the library is opened at the first comparison (its constructors
// and the eleven libraries it needs cost every velm process, `velm run` included, at start).
#include <apt-pkg/version.h>

#include "common/loader/shared_library.h"

namespace velm::deb {
namespace {

pkgVersioningSystem& debian_versioning() {
  static loader::SharedLibrary library(VELM_APTPKG_SONAME);
  static pkgVersioningSystem* const system = library.resolve<pkgVersioningSystem>("debVS");
  return *system;
}

}  // namespace

// The sanitizer's check of the dynamic type would link the class's type information, which lives
// in the library that is not linked.
__attribute__((no_sanitize("vptr"))) int compare_versions(std::string_view a, std::string_view b) {
  return debian_versioning().DoCmpVersion(a.data(), a.data() + a.size(), b.data(),
                                          b.data() + b.size());
}

std::optional<bool> satisfies(std::string_view version, std::string_view op,
                              std::string_view reference) {
  int c = compare_versions(version, reference);
  if (op == "<<") return c < 0;
  if (op == "<=" || op == "<") return c <= 0;
  if (op == "=") return c == 0;
  if (op == ">=" || op == ">") return c >= 0;
  if (op == ">>") return c > 0;
  return std::nullopt;
}

}  // namespace velm::deb
