// The loader-cache reader, both formats, with an acceptance that turns entries down often so
// that the walk goes on through the table.
#include <cstdint>
#include <string>
#include <string_view>

#include "ovconf/ovsettings/library.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view cache(reinterpret_cast<const char*>(data), size);
  const std::string name = velm::ovconf::detail::cached_name_from(
      cache, [](const std::string& path) { return path.size() % 3 == 0; });
  (void)velm::ovconf::detail::choose_candidate(name, "x86_64");
  return 0;
}
