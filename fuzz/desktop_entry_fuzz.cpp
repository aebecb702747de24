// The desktop-entry reader, and the lookups that application discovery makes in what it reads.
#include <cstdint>
#include <string_view>

#include "common/text/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const velm::text::Ini desktop = velm::text::parse_desktop_entry(text);
    const auto* entry = desktop.section("Desktop Entry");
    if (!entry) return 0;
    for (const char* key : {"NoDisplay", "Hidden", "Exec", "MimeType", "X-Lumeo", "Name"}) {
      (void)desktop.value(*entry, key);
    }
  } catch (const velm::text::IniError&) {
  }
  return 0;
}
