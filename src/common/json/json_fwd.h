// The JSON value type and the codec's errors, for headers that only name them.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <stdexcept>

namespace velm {

// JSON value with member order kept; null is the absent value.
using Json = nlohmann::ordered_json;

// A JSON value of the wrong type for what the caller asked (a document that is not an object,
// a true "save-path" that is not text, a value with no JSON form).
class JsonTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text that is not JSON.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes that are not UTF-8 text, so not JSON text at all.
class JsonEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velm
