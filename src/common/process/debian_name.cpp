/*
 * Tests whether text is a well-formed Debian package name, bare or with an architecture after a
 * colon; both checks look at characters alone, so a passing name need not exist.
 */
#include "common/process/debian_name.h"

namespace velm::process {

bool is_debian_package_name(std::string_view name) {
  if (name.size() < 2) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!lower_or_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_debian_package_reference(std::string_view reference) {
  // Splits at the first colon; a second one lands in the architecture part and is refused there,
  // so "a1:b:c" fails.
  const auto colon = reference.find(':');
  if (colon == std::string_view::npos) return is_debian_package_name(reference);
  const std::string_view arch = reference.substr(colon + 1);
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (arch.empty() || !lower_or_digit(arch[0])) return false;
  for (char c : arch) {
    if (!lower_or_digit(c) && c != '-') return false;
  }
  return is_debian_package_name(reference.substr(0, colon));
}

}  // namespace velm::process
