/*
 * Defines an empty default constructor; the class holds no per-object state.
 */
#include "common/package/dkms_package.h"

namespace velm {

DkmsPackage::DkmsPackage() = default;

}  // namespace velm
