// What the two security-library stand-ins share: the configured answer and the call record.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace standin {

// The answer configured in the environment variable `name`, else `fallback`.
inline std::int32_t configured_result(const char* name, std::int32_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
}

// Appends one JSON line to the file named by the environment variable `name`, if any.
inline void record(const char* name, const nlohmann::json& call) {
  const char* path = std::getenv(name);
  if (!path || !*path) return;
  // File names are bytes: a name that is not UTF-8 is recorded with U+FFFD, never thrown
  // through the C interface.
  const std::string line =
      call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

// The entries of a null-terminated array.
inline nlohmann::json strings(char** array) {
  nlohmann::json out = nlohmann::json::array();
  for (; array && *array; ++array) out.push_back(*array);
  return out;
}

}  // namespace standin
