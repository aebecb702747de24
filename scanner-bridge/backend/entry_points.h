// The SANE entry points of the backend "vodo" that the host library looks up by name.
#pragma once

#include <sane/sane.h>

// C linkage keeps the names unmangled, so a lookup by string finds them, and default visibility
// exports them even when the library is built with hidden symbols.
#define VODO_ENTRY extern "C" __attribute__((visibility("default")))

VODO_ENTRY SANE_Status sane_vodo_get_devices(const SANE_Device*** device_list,
                                             SANE_Bool local_only);
VODO_ENTRY SANE_Status sane_vodo_open(SANE_String_Const devicename, SANE_Handle* handle);
VODO_ENTRY void sane_vodo_close(SANE_Handle handle);
VODO_ENTRY void sane_vodo_exit(void);
VODO_ENTRY const SANE_Option_Descriptor* sane_vodo_get_option_descriptor(SANE_Handle handle,
                                                                         SANE_Int option);
VODO_ENTRY SANE_Status sane_vodo_control_option(SANE_Handle handle, SANE_Int option,
                                                SANE_Action action, void* value, SANE_Int* info);
VODO_ENTRY SANE_Status sane_vodo_get_parameters(SANE_Handle handle, SANE_Parameters* params);
VODO_ENTRY SANE_Status sane_vodo_start(SANE_Handle handle);
VODO_ENTRY SANE_Status sane_vodo_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max_length,
                                      SANE_Int* length);
// Takes the entry lock only if it is free, so it does not block on a running call: the cancel is
// then posted for that call to carry out.
VODO_ENTRY void sane_vodo_cancel(SANE_Handle handle);
VODO_ENTRY SANE_Status sane_vodo_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking);
// With a valid handle and fd the answer is SANE_STATUS_UNSUPPORTED, and *fd is left untouched.
VODO_ENTRY SANE_Status sane_vodo_get_select_fd(SANE_Handle handle, SANE_Int* fd);
