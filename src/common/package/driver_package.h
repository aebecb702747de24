// DriverPackage: the printer-driver operations that every Package carries.
#pragma once

namespace velm {

class DriverPackage {
 public:
  // The container (environment) of printer and scanner driver packages. The constructor of
  // Package names it for a package whose is_driver holds.
  static constexpr const char* CONTAINER_NAME = "driver_package";

  DriverPackage();
};

}  // namespace velm
