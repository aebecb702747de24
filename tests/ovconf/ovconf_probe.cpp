// Loads the utils module, and with it the settings binding, and prints the outcome, so tests can
// watch the library lookup under different installs.
// Usage: ovconf-probe [COMMAND-RUN-BETWEEN-TWO-LOADS]
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/utils/module.h"
#include "ovconf/ovsettings/library.h"
#include "ovconf/ovsettings/ovsettings.h"

namespace {

int load_once() {
  try {
    velm::load_utils_module();
    auto apps = velm::ovconf::list_applications();
    std::printf("loaded %s\napplications %zu\n", velm::ovconf::_lib_path().c_str(),
                apps ? apps->size() : 0);
    return 0;
  } catch (const velm::ovconf::ImportError& e) {
    std::printf("ImportError\n%s\n", e.what());
    return 1;
  } catch (const velm::ovconf::SymbolError& e) {
    std::printf("SymbolError\n%s\n", e.what());
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int status = load_once();
  if (argc > 1) {
    std::fflush(stdout);
    if (std::system(argv[1]) != 0) return 3;
    status = load_once();
  }
  return status;
}
