// DkmsPackage: what marks a package that builds kernel modules through DKMS.
#pragma once

namespace velm {

class DkmsPackage {
 public:
  // The container of DKMS packages. The constructor of Package names it for a package whose
  // is_dkms_driver holds (and that is no printer or scanner driver); the installer sets it too
  // for a batch of the "dkms" subsystem.
  static constexpr const char* CONTAINER_NAME = "dkmsContainer";

  DkmsPackage();
};

}  // namespace velm
