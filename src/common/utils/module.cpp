#include "common/utils/module.h"

namespace velm {

// The settings binding plugs in here once it exists.
void load_utils_module() {}

}  // namespace velm
