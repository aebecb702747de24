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

}  // namespace velm::process
