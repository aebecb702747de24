// The INI reader in both dialects (keys as written, keys folded), with the percent expansion of
// every value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool fold : {false, true}) {
    velm::text::Ini ini;
    try {
      ini = velm::text::Ini::parse(text, {.fold_key_case = fold});
    } catch (const velm::text::IniError&) {
      continue;
    }
    for (const auto& [name, section] : ini.sections()) {
      if (ini.section(name) != &section) std::abort();
      for (const auto& [key, value] : section) {
        const std::string* found = ini.value(section, key);
        if (!found) std::abort();
        try {
          (void)ini.expand(section, *found);
        } catch (const velm::text::IniError&) {
        }
      }
    }
  }
  return 0;
}
