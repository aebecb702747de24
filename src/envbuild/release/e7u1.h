// E7U1: the e7u1 edition, built from its parameter file /etc/velm/base/e7u1.
#pragma once

#include "envbuild/release/base_release.h"

namespace velm {

class E7U1 : public BaseRelease {
 public:
  E7U1();
};

}  // namespace velm
