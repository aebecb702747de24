// The JSON value type and the codec's errors, for headers that only name them.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>

namespace velm {

// JSON value with member order kept; null is the absent value.
using Json = nlohmann::ordered_json;

// A JSON value of the wrong type for what the caller asked (a document that is not an object,
// a true "save-path" that is not text, a value with no JSON form).
class JsonTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text that is not JSON: what the parser expected, and the byte offset where it stopped.
class JsonParseError : public std::runtime_error {
 public:
  JsonParseError(const std::string& reason, std::size_t offset)
      : std::runtime_error(reason + " at offset " + std::to_string(offset)),
        reason_(reason),
        offset_(offset) {}
  const std::string& reason() const noexcept { return reason_; }
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::string reason_;
  std::size_t offset_;
};

// Bytes that are not UTF-8 text, so not JSON text at all.
class JsonEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velm
