/*
 * Points the inherited parameter getters at the e7u1 file.
 */
#include "envbuild/release/e7u1.h"

namespace velm {

E7U1::E7U1() { config_file_path = "/etc/velm/base/e7u1"; }

}  // namespace velm
