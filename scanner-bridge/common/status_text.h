// English texts of the SANE status codes, the bridge's own table.
#pragma once

#include <sane/sane.h>

// The text of any status code a peer may send: one beyond the table reads as unknown.
const char* statusText(int status);

extern "C" {
__attribute__((visibility("default"))) SANE_String_Const sane_vodo_strstatus(SANE_Status status);
}
