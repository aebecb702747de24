// The JSON reader: whatever it accepts must dump, read back and dump to the same bytes, and the
// one-member edit of a dumped object must give the bytes of a whole dump.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "fuzz/check.h"

using velm::fuzz::must;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velm::Json value;
  try {
    value = velm::json_loads(text);
  } catch (const velm::JsonParseError&) {
    return 0;
  } catch (const velm::JsonEncodingError&) {
    return 0;
  }
  // Everything read has a JSON form: a throw here is a finding.
  const std::string once = velm::json_dumps(value);
  const std::string twice = velm::json_dumps(velm::json_loads(once));
  must(once == twice);
  const std::string compact = velm::json_dumps_compact(value);
  must(velm::json_dumps(velm::json_loads(compact)) == once);

  if (!value.is_object()) return 0;
  const auto doc = velm::JsonObjectText::read(once);
  if (!doc) return 0;
  // A replaced member, a new one and a removed one, against a dump of the changed value.
  for (const auto& [name, replacement] :
       {std::pair<std::string, velm::Json>{value.empty() ? "k" : value.begin().key(), "x"},
        {"\x01new", velm::Json::array({1, "two"})},
        {value.empty() ? "k" : value.begin().key(), nullptr}}) {
    velm::Json changed = value;
    if (replacement.is_null()) {
      changed.erase(name);
    } else {
      changed[name] = replacement;
    }
    must(doc->with_member(name, replacement) == velm::json_dumps(changed));
  }
  return 0;
}
