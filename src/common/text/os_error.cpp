#include "common/text/os_error.h"

#include <fmt/format.h>
#include <string.h>

#include "common/text/printed.h"

namespace velm::text {

std::string os_error(int errnum, std::string_view path) {
  // The description alone, without strerror's shared buffer.
  const char* what = ::strerrordesc_np(errnum);
  const std::string text = what ? what : fmt::format("Unknown error {}", errnum);
  return fmt::format("[Errno {}] {}: {}", errnum, text, printed(path));
}

}  // namespace velm::text
