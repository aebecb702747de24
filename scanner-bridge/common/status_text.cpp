#include "scanner-bridge/common/status_text.h"

#include <cstring>

namespace {
const char* const kTexts[] = {
    "Everything A-OK",     "Operation not supported",
    "Operation cancelled", "Device busy",
    "Invalid argument",    "End of file",
    "Document jammed",     "No document",
    "Cover open",          "I/O error",
    "Out of memory",       "Access denied",
};
}

const char* statusText(int status) {
  const auto index = static_cast<unsigned>(status);
  if (index < sizeof kTexts / sizeof kTexts[0]) return kTexts[index];
  return "Unknown SANE status";
}

extern "C" SANE_String_Const sane_vodo_strstatus(SANE_Status status) {
  // Read as the integer it is: a caller may pass a code that no enumerator names.
  int code = 0;
  std::memcpy(&code, &status, sizeof code);
  return statusText(code);
}
