/* Security-label library stand-in: the three functions of its C interface. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LABELMGR_EXPORT __attribute__((visibility("default")))

LABELMGR_EXPORT int32_t setLabelForVelm(char** app_files, const char* app_name);
LABELMGR_EXPORT int32_t setLabelForVelmInterpreter(const char* path);
LABELMGR_EXPORT int32_t setLabelForVelmBaseFiles(char** velm_files, char** host_files);

#ifdef __cplusplus
}
#endif
