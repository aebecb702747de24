#include "common/utils/module.h"

#include "ovconf/ovsettings/ovsettings.h"

namespace velm {

// The settings binding comes before anything of utils: without a usable libovconf2 its load
// error (the four-line ImportError, or the loader's SymbolError) reaches the caller unchanged.
void load_utils_module() { ovconf::load(); }

}  // namespace velm
