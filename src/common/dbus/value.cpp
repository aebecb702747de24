/*
 * Builds typed bus values and reads them back. Each value pairs a signature string with a variant
 * payload; the factories set both together, and the accessors check the signature before std::get,
 * so the alternative they ask for is the one stored. Integers are widened to 64 bits, signed or
 * unsigned by type, while arrays, structs, dict entries and variants share a vector of nested
 * values.
 */
#include "common/dbus/value.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "common/text/utf8.h"

namespace velm::dbus {

UnixFd::~UnixFd() {
  if (fd_ >= 0) ::close(fd_);
}

UnixFd& UnixFd::operator=(UnixFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UnixFd UnixFd::duplicate(int fd) {
  // The minimum of 3 keeps the copy off the standard streams' numbers, even when one of those is
  // closed.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
  return UnixFd(copy);
}

Value::Value(const std::vector<std::string>& list) : sig_("as") {
  std::vector<Value> items(list.begin(), list.end());
  data_ = std::move(items);
}

Value Value::byte(std::uint8_t y) {
  Value v;
  v.sig_ = "y";
  v.data_ = std::uint64_t{y};
  return v;
}

Value Value::int16(std::int16_t n) {
  Value v;
  v.sig_ = "n";
  v.data_ = std::int64_t{n};
  return v;
}

Value Value::uint16(std::uint16_t q) {
  Value v;
  v.sig_ = "q";
  v.data_ = std::uint64_t{q};
  return v;
}

Value Value::unix_fd(int fd) { return unix_fd(std::make_shared<UnixFd>(UnixFd::duplicate(fd))); }

Value Value::unix_fd(std::shared_ptr<UnixFd> fd) {
  Value v;
  v.sig_ = "h";
  v.data_ = std::move(fd);
  return v;
}

// The element signature is passed in because an empty list has no item to take it from: array("i",
// {}) is still "ai".
Value Value::array(std::string element, std::vector<Value> items) {
  for (const auto& item : items) {
    if (item.signature() != element) {
      throw Error(ERROR_INVALID_ARGS, "array of " + element + " holds a " + item.signature());
    }
  }
  Value v;
  v.sig_ = "a" + element;
  v.data_ = std::move(items);
  return v;
}

Value Value::structure(std::vector<Value> fields) {
  if (fields.empty()) throw Error(ERROR_INVALID_ARGS, "a struct needs at least one field");
  Value v;
  v.sig_ = "(" + signature_of(fields) + ")";
  v.data_ = std::move(fields);
  return v;
}

// Reads both signatures before the values are moved out; a text key with a variant value gives
// "{sv}".
Value Value::dict_entry(Value key, Value value) {
  Value v;
  v.sig_ = "{" + key.signature() + value.signature() + "}";
  v.data_ = std::vector<Value>{std::move(key), std::move(value)};
  return v;
}

// The outer signature stays "v" whatever is inside; the one-element vector is what lets a Value
// hold another Value.
Value Value::variant(Value inner) {
  Value v;
  v.sig_ = "v";
  v.data_ = std::vector<Value>{std::move(inner)};
  return v;
}

// `types` is a set of one-letter codes, so a longer signature such as "as" fails on its size
// alone.
void Value::expect(std::string_view types, const char* what) const {
  if (sig_.size() != 1 || types.find(sig_[0]) == std::string_view::npos) {
    throw Error(ERROR_INVALID_ARGS,
                std::string("expected ") + what + ", got " + (sig_.empty() ? "nothing" : sig_));
  }
}

bool Value::as_bool() const {
  expect("b", "a boolean");
  return std::get<bool>(data_);
}

std::uint8_t Value::as_byte() const {
  expect("y", "a byte");
  return static_cast<std::uint8_t>(std::get<std::uint64_t>(data_));
}

std::int32_t Value::as_int32() const {
  expect("in", "a 32-bit integer");
  // Loses nothing: "i" and "n" payloads were widened from 32 bits or fewer.
  return static_cast<std::int32_t>(std::get<std::int64_t>(data_));
}

std::uint32_t Value::as_uint32() const {
  expect("uyq", "an unsigned 32-bit integer");
  return static_cast<std::uint32_t>(std::get<std::uint64_t>(data_));
}

std::int64_t Value::as_int64() const {
  expect("ynqiuxt", "an integer");
  // n, i and x are stored signed, y, q, u and t unsigned. Only a "t" can exceed the limit:
  // 9223372036854775808 throws, one less passes.
  if (const auto* s = std::get_if<std::int64_t>(&data_)) return *s;
  auto u = std::get<std::uint64_t>(data_);
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw Error(ERROR_INVALID_ARGS, "integer out of range");
  }
  return static_cast<std::int64_t>(u);
}

std::uint64_t Value::as_uint64() const {
  expect("yqut", "an unsigned integer");
  return std::get<std::uint64_t>(data_);
}

double Value::as_double() const {
  expect("d", "a double");
  return std::get<double>(data_);
}

const std::string& Value::as_string() const {
  expect("sog", "a text");
  return std::get<std::string>(data_);
}

std::vector<std::string> Value::as_string_list() const {
  if (sig_ != "as") throw Error(ERROR_INVALID_ARGS, "expected an array of texts, got " + sig_);
  std::vector<std::string> out;
  for (const auto& item : std::get<std::vector<Value>>(data_)) out.push_back(item.as_string());
  return out;
}

int Value::as_fd() const { return fd()->get(); }

std::shared_ptr<UnixFd> Value::fd() const {
  expect("h", "a file descriptor");
  return std::get<std::shared_ptr<UnixFd>>(data_);
}

const std::vector<Value>& Value::items() const {
  // Tests the first character only, so "as" and "a{sv}" both count as arrays; an empty value has
  // type '\0' and throws.
  if (type() != 'a' && type() != '(' && type() != '{' && type() != 'v') {
    throw Error(ERROR_INVALID_ARGS, "expected a container, got " + sig_);
  }
  return std::get<std::vector<Value>>(data_);
}

const Value& Value::inner() const {
  expect("v", "a variant");
  return std::get<std::vector<Value>>(data_).front();
}

bool operator==(const Value& a, const Value& b) {
  // A byte 1 and a uint32 1 have equal payloads but differ here.
  if (a.sig_ != b.sig_) return false;
  // Compares descriptor numbers, not shared pointers, so two duplicates of one open file are
  // unequal.
  if (a.type() == 'h') return a.as_fd() == b.as_fd();
  return a.data_ == b.data_;
}

std::string signature_of(const std::vector<Value>& values) {
  std::string out;
  for (const auto& v : values) out += v.signature();
  return out;
}

std::string bus_text(std::string_view text) {
  // NUL is looked for first because c_str() would end the validation there and leave the bytes
  // after it unchecked.
  if (text.find('\0') == std::string_view::npos &&
      dbus_validate_utf8(std::string(text).c_str(), nullptr)) {
    return std::string(text);
  }
  // NUL is valid UTF-8, but libdbus refuses it inside a string.
  std::string out;
  // Going byte by byte cannot split a character, since a zero byte never occurs inside a
  // multi-byte UTF-8 sequence.
  for (char c : utf8::make_valid(text)) {
    if (c == '\0') {
      out += utf8::REPLACEMENT;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace velm::dbus
