// The JSON codec of the system's files: the layout that files on existing hosts have, byte for
// byte.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"

namespace velm {

// An empty object with room for `members` members without growing: an object keeps its members
// in a vector of (const key, value) pairs, which it cannot move, so each growth copies every
// member, subtrees and all.
inline Json json_object(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

// The truth of a value: null, false, 0, 0.0, "", [] and {} are false; everything else (NaN
// included) is true.
bool json_truthy(const Json& value);

// The layout of a dump with an indent of 4: pure ASCII (every other character as a \u escape,
// surrogate pairs above U+FFFF), key order kept, ", " never at a line end, no final line feed.
// Text that is not UTF-8 has no JSON form (JsonTypeError).
// `expected_size` (e.g. the size of the text the value was read from) is reserved up front.
std::string json_dumps(const Json& value, std::size_t expected_size = 0);

// The same characters on one line: ", " between items and members, ": " after keys; "[]" and
// "{}" when empty.
std::string json_dumps_compact(const Json& value);

// Standard JSON plus NaN, Infinity and -Infinity; a repeated key keeps its first place and its
// last value; lone surrogate escapes are kept; an integer beyond 64 bits is kept exactly (see
// json_big_integer_text) and dumped back unchanged; nesting up to 2,000 levels. Throws
// JsonParseError on anything else, JsonEncodingError on bytes that are not UTF-8.
Json json_loads(std::string_view text);

// The decimal text of an integer beyond 64 bits that json_loads read (held as a binary value
// of its own subtype, so it is no number to the library); absent for every other value.
std::optional<std::string> json_big_integer_text(const Json& value);

// An object document held as its text, for changing one member: when the text is exactly what
// json_dumps writes for it, the changed document's text is the old one with that member's bytes
// replaced, the same bytes as a dump of the whole changed document.
class JsonObjectText {
 public:
  // Absent unless `text` is exactly json_dumps of an object: no other layout, every string and
  // number in the one form a dump gives (no floats), no repeated names, no deeper nesting than
  // json_loads takes. `text` must outlive the result.
  static std::optional<JsonObjectText> read(std::string_view text);
  // The member's value; null when it is missing.
  Json member(std::string_view name) const;
  // The text of the document with the member `name` set to `value`: a replaced member keeps its
  // place, a new one goes last, a null value removes it. JsonTypeError (and nothing built) when
  // the name or the value has no JSON form.
  std::string with_member(std::string_view name, const Json& value) const;
  // The same text as three pieces, for writing it without joining them first: bytes kept from
  // the front of the old text, the new bytes, bytes kept from its end. The views point into the
  // old text.
  struct Pieces {
    std::string_view head;
    std::string middle;
    std::string_view tail;
  };
  Pieces with_member_pieces(std::string_view name, const Json& value) const;

 private:
  struct Member {
    std::size_t key;    // its opening quote
    std::size_t value;  // the first byte of its value
    std::size_t end;    // just past its value
  };
  explicit JsonObjectText(std::string_view text) : text_(text) {}
  std::optional<std::size_t> find(std::string_view quoted_name) const;

  std::string_view text_;
  std::vector<Member> members_;
};

}  // namespace velm
