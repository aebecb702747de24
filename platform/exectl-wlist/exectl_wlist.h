/* Execution-whitelist library stand-in: the function of its C interface. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) int32_t exectl_wlist_multi_add(char** paths, size_t count);

#ifdef __cplusplus
}
#endif
