#include "common/package/driver_package.h"

namespace velm {

DriverPackage::DriverPackage() = default;

}  // namespace velm
