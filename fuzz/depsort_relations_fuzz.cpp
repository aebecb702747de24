// The dependency sorter's relation parsing: one field value, read as each of its parsers is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "install/depsort/dep_sort.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string field(reinterpret_cast<const char*>(data), size);
  const velm::depsort::DepSort sorter;
  (void)sorter.parse_depends(field);
  (void)sorter._parse_dependency_field(field);
  if (const auto entry = sorter._extract_package_from_dep(field)) {
    (void)sorter.check_version_compatibility(entry->name, entry->version, "1.0");
  }
  return 0;
}
