// Loading the utils module: binds what it needs at run time before anything of it is used.
#pragma once

namespace velm {

// Checks that libdbus-1 is there and opens the layered settings binding (libovconf2); throws
// dbus::Error, or the settings binding's load error, when that fails.
// Front ends and services call it once at start; every later call is free.
void load_utils_module();

}  // namespace velm
