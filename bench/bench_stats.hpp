#pragma once

// Small statistics the benchmarks report with.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace tidemark::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The nearest-rank percentile, p in [0, 1]; the median is percentile(v, 0.5).
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace tidemark::bench
