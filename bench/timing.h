#pragma once
// The benches' own wall-time figures, taken beside the peer's in the same run.

#include <chrono>

namespace vorn_bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace vorn_bench
