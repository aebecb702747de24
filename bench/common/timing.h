// Clocks and quantiles the bus benchmarks' drivers share.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace velm::bench {

using clock_type = std::chrono::steady_clock;

inline double since_ms(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The stamp a line source writes, comparable across processes.
inline long long monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Nearest-rank quantile; -1 for no samples, so an empty row shows rather than crashes.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace velm::bench
