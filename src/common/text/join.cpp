/*
 * Joins paths purely as text: "." and ".." are not resolved, and no file is looked at.
 */
#include "common/text/join.h"

namespace velm::text {

std::string join(std::string_view dir, std::string_view name) {
  if (name.starts_with('/') || dir.empty()) return std::string(name);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace velm::text
