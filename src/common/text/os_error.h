// The text of a failed file operation, as the system has always written it in its messages:
// "[Errno 2] No such file or directory: '/path'".
#pragma once

#include <string>
#include <string_view>

namespace velm::text {

// "[Errno <n>] <the C library's text for n>: <path in its printed form>".
std::string os_error(int errnum, std::string_view path);

}  // namespace velm::text
