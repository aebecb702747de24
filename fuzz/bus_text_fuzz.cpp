// The text repair before bus sends: whatever the bytes, the result passes libdbus's own check
// (which aborts the process on a bad string), and valid text passes through unchanged.
#include <dbus/dbus.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/dbus/value.h"
#include "common/text/utf8.h"
#include "fuzz/check.h"

using velm::fuzz::must;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string sent = velm::dbus::bus_text(bytes);
  must(sent.find('\0') == std::string::npos && velm::utf8::is_valid(sent));
  must(dbus_validate_utf8(sent.c_str(), nullptr));
  must(velm::dbus::bus_text(sent) == sent);
  const bool valid = velm::utf8::is_valid(bytes);
  if (valid && bytes.find('\0') == std::string_view::npos) must(sent == bytes);
  const std::string repaired = velm::utf8::repair(bytes);
  must(velm::utf8::is_valid(repaired));
  must(velm::utf8::is_valid(velm::utf8::make_valid(bytes)));
  if (valid) must(repaired == bytes);
  must(velm::utf8::fsencode(velm::utf8::fsdecode(bytes)) == bytes);
  return 0;
}
