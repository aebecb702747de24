// The host library's name for the status texts, answered from the bridge's own table.
#include "scanner-bridge/common/status_text.h"

extern "C" __attribute__((visibility("default"))) SANE_String_Const sane_strstatus(
    SANE_Status status) {
  return sane_vodo_strstatus(status);
}
