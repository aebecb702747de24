// Stand-in for the host's execution-whitelist library: records each call as one JSON line in
// $EXECTL_WLIST_STANDIN_RECORD and answers $EXECTL_WLIST_STANDIN_RESULT (default: the count,
// the number of files set).
#include "exectl_wlist.h"

#include <cstddef>
#include <cstdint>

#include "call_record.h"

extern "C" {

// Reads exactly `count` + 1 slots: the paths, then the slot that must be null.
std::int32_t exectl_wlist_multi_add(char** paths, std::size_t count) {
  nlohmann::json slots = nlohmann::json::array();
  for (std::size_t i = 0; paths && i < count; ++i) {
    slots.push_back(paths[i] ? nlohmann::json(paths[i]) : nlohmann::json(nullptr));
  }
  standin::record("EXECTL_WLIST_STANDIN_RECORD",
                  {{"call", "exectl_wlist_multi_add"},
                   {"count", count},
                   {"paths", slots},
                   {"last_slot_null", paths ? paths[count] == nullptr : true}});
  return standin::configured_result("EXECTL_WLIST_STANDIN_RESULT",
                                    static_cast<std::int32_t>(count));
}

}  // extern "C"
