// The JSON codec of the system's files: the layout that files on existing hosts have, byte for
// byte.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json/json_fwd.h"

namespace velm {

// The truth of a value: null, false, 0, 0.0, "", [] and {} are false; everything else (NaN
// included) is true.
bool json_truthy(const Json& value);

// The layout of a dump with an indent of 4: pure ASCII (every other character as a \u escape,
// surrogate pairs above U+FFFF), key order kept, ", " never at a line end, no final line feed.
// Text that is not UTF-8 has no JSON form (JsonTypeError).
std::string json_dumps(const Json& value);

// Standard JSON plus NaN, Infinity and -Infinity; a repeated key keeps its first place and its
// last value; lone surrogate escapes are kept. Throws JsonParseError on anything else,
// JsonEncodingError on bytes that are not UTF-8.
Json json_loads(std::string_view text);

}  // namespace velm
