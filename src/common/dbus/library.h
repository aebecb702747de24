// libdbus-1 is opened when the bus is first used (library.cpp), not at start.
#pragma once

namespace velm::dbus {

// Throws dbus::Error when the loader would not find libdbus-1 (the directories of
// LD_LIBRARY_PATH, its cache, its default directories), without loading it: what needs the bus
// library refuses to start without it, as a linked library would.
void require_library();

}  // namespace velm::dbus
