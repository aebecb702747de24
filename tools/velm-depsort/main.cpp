// velm-depsort: prints the install order of .deb files and the dpkg -i line for it.
#include <cstring>

#include "install/depsort/dep_sort.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    velm::depsort::main(1, argv);  // the usage text
    return 0;
  }
  return velm::depsort::main(argc, argv);
}
