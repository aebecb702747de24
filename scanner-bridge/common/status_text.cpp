#include "scanner-bridge/common/status_text.h"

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

extern "C" SANE_String_Const sane_vodo_strstatus(SANE_Status status) {
  const auto index = static_cast<unsigned>(status);
  if (index < sizeof kTexts / sizeof kTexts[0]) return kTexts[index];
  return "Unknown SANE status";
}
