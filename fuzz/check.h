// A property of a target that does not hold: libFuzzer keeps the input as a crash.
#pragma once

#include <cstdlib>

namespace velm::fuzz {

inline void must(bool holds) {
  if (!holds) std::abort();
}

}  // namespace velm::fuzz
