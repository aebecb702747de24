// Stand-in for the host's security-label library: records each call as one JSON line in
// $LABELMGR_STANDIN_RECORD and answers $LABELMGR_STANDIN_RESULT (default 0, success).
#include "labelmgr.h"

#include <cstdint>

#include "call_record.h"

namespace {

// One record file and one configured answer serve all three functions, so the "call" member is
// what tells their lines apart.
constexpr const char* kRecord = "LABELMGR_STANDIN_RECORD";
constexpr const char* kResult = "LABELMGR_STANDIN_RESULT";

}  // namespace

extern "C" {

std::int32_t setLabelForVelm(char** app_files, const char* app_name) {
  standin::record(kRecord, {{"call", "setLabelForVelm"},
                            {"app_files", standin::strings(app_files)},
                            {"app_name", app_name ? app_name : nullptr}});
  // The answer is read after the call is recorded, so a call configured to fail still leaves its
  // line.
  return standin::configured_result(kResult, 0);
}

std::int32_t setLabelForVelmInterpreter(const char* path) {
  standin::record(kRecord,
                  {{"call", "setLabelForVelmInterpreter"}, {"path", path ? path : nullptr}});
  return standin::configured_result(kResult, 0);
}

// Neither array comes with a count: each is read up to its null entry, and a null array is
// recorded as an empty list.
std::int32_t setLabelForVelmBaseFiles(char** velm_files, char** host_files) {
  standin::record(kRecord, {{"call", "setLabelForVelmBaseFiles"},
                            {"velm_files", standin::strings(velm_files)},
                            {"host_files", standin::strings(host_files)}});
  return standin::configured_result(kResult, 0);
}

}  // extern "C"
