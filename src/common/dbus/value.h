// dbus::Value: one typed bus value (any signature), as read from or written to a message.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velm::dbus {

// A bus failure: an error reply (its D-Bus error name and text) or a local failure.
class Error : public std::runtime_error {
 public:
  Error(std::string name, const std::string& message)
      : std::runtime_error(message), name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

inline constexpr const char* ERROR_FAILED = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* ERROR_INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* ERROR_ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied";

// A descriptor this process owns; closed when the last holder lets go.
class UnixFd {
 public:
  UnixFd() = default;
  explicit UnixFd(int fd) : fd_(fd) {}
  ~UnixFd();
  UnixFd(UnixFd&& other) noexcept : fd_(other.release()) {}
  UnixFd& operator=(UnixFd&& other) noexcept;
  UnixFd(const UnixFd&) = delete;
  UnixFd& operator=(const UnixFd&) = delete;

  // A close-on-exec copy of a descriptor the caller keeps.
  static UnixFd duplicate(int fd);
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct ObjectPath {
  std::string path;
};

struct Signature {
  std::string text;
};

class Value {
 public:
  Value() = default;  // no value; appending it is an error
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(std::string s) : sig_("s"), data_(std::move(s)) {}
  Value(bool b) : sig_("b"), data_(b) {}
  Value(std::int32_t i) : sig_("i"), data_(std::int64_t{i}) {}
  Value(std::uint32_t u) : sig_("u"), data_(std::uint64_t{u}) {}
  Value(std::int64_t x) : sig_("x"), data_(x) {}
  Value(std::uint64_t t) : sig_("t"), data_(t) {}
  Value(double d) : sig_("d"), data_(d) {}
  Value(ObjectPath o) : sig_("o"), data_(std::move(o.path)) {}
  Value(Signature g) : sig_("g"), data_(std::move(g.text)) {}
  Value(const std::vector<std::string>& list);  // "as"

  static Value byte(std::uint8_t y);
  static Value int16(std::int16_t n);
  static Value uint16(std::uint16_t q);
  // Sends a copy of `fd`; the caller keeps its own.
  static Value unix_fd(int fd);
  static Value unix_fd(std::shared_ptr<UnixFd> fd);
  // `element` is the signature of one item; every item must have it.
  static Value array(std::string element, std::vector<Value> items);
  static Value structure(std::vector<Value> fields);
  static Value dict_entry(Value key, Value value);
  static Value variant(Value inner);

  const std::string& signature() const noexcept { return sig_; }
  char type() const noexcept { return sig_.empty() ? '\0' : sig_[0]; }
  bool valid() const noexcept { return !sig_.empty(); }

  // Each accessor throws Error(InvalidArgs) when the value has another type.
  bool as_bool() const;
  std::uint8_t as_byte() const;
  std::int32_t as_int32() const;    // also n
  std::uint32_t as_uint32() const;  // also y, q
  std::int64_t as_int64() const;    // any signed or unsigned integer that fits
  std::uint64_t as_uint64() const;
  double as_double() const;
  const std::string& as_string() const;             // s, o or g
  std::vector<std::string> as_string_list() const;  // as
  // The received descriptor, still owned by the value; take a copy with UnixFd::duplicate.
  int as_fd() const;
  std::shared_ptr<UnixFd> fd() const;
  // Items of an array, fields of a struct, key and value of a dict entry.
  const std::vector<Value>& items() const;
  // The value inside a variant.
  const Value& inner() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  void expect(std::string_view types, const char* what) const;

  std::string sig_;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
               std::shared_ptr<UnixFd>, std::vector<Value>>
      data_;
};

// The signature of several values, one after another.
std::string signature_of(const std::vector<Value>& values);

// Bus text: valid UTF-8 without NUL, U+FFFD in place of each byte that would not pass
// (libdbus aborts the process on an invalid string).
std::string bus_text(std::string_view text);

}  // namespace velm::dbus
