// Loading the utils module: binds what it needs at run time before anything of it is used.
#pragma once

namespace velm {

// Opens the layered settings binding (libovconf2); throws its load error when that fails.
// Front ends and services call it once at start; every later call is free.
void load_utils_module();

}  // namespace velm
