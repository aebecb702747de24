// E7: the e7 edition, built from its parameter file /etc/velm/base/e7.
#pragma once

#include "envbuild/release/base_release.h"

namespace velm {

class E7 : public BaseRelease {
 public:
  E7();
};

}  // namespace velm
