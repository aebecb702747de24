/*
 * Points the inherited parameter getters at the e7 file.
 */
#include "envbuild/release/e7.h"

namespace velm {

E7::E7() { config_file_path = "/etc/velm/base/e7"; }

}  // namespace velm
