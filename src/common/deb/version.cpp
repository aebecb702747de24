#include "common/deb/version.h"

#include <apt-pkg/debversion.h>

namespace velm::deb {

int compare_versions(std::string_view a, std::string_view b) {
  return debVS.DoCmpVersion(a.data(), a.data() + a.size(), b.data(), b.data() + b.size());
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
