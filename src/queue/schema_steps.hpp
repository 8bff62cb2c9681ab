// schema_steps.hpp -- checks that a list of schema steps is numbered 1, 2, 3, ... in order
#pragma once

#include <cstddef>

namespace queue {

// Step k brings version k-1 to version k, so step k must be the k-th entry.
template <typename Step, std::size_t N>
constexpr bool NumberedInOrder(const Step (&steps)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (steps[i].version != static_cast<int>(i) + 1) return false;
  }
  return true;
}

// The version that taking every step leads to.
template <typename Step, std::size_t N>
constexpr int LastVersion(const Step (&steps)[N]) {
  return steps[N - 1].version;
}

}  // namespace queue
