// English texts of the SANE status codes, the bridge's own table.
#pragma once

#include <sane/sane.h>

extern "C" {
__attribute__((visibility("default"))) SANE_String_Const sane_vodo_strstatus(SANE_Status status);
}
