#include "common/utils/module.h"

#include "common/dbus/library.h"
#include "ovconf/ovsettings/ovsettings.h"

namespace velm {

// The bus library must be there (it is opened on first use), then the settings binding comes
// before anything of utils: without a usable libovconf2 its load error (the four-line
// ImportError, or the loader's SymbolError) reaches the caller unchanged.
void load_utils_module() {
  dbus::require_library();
  ovconf::load();
}

}  // namespace velm
