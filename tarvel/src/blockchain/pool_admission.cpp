#include "tarvel/blockchain/pool_admission.h"

namespace tarvel {

bool PoolAdmission::try_reserve() {
  const std::uint64_t limit = submission_capacity();
  std::uint64_t current = in_flight_.load(std::memory_order_relaxed);
  for (;;) {
    if (pooled() + current >= limit) return false;
    if (in_flight_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return true;
  }
}

void PoolAdmission::release() {
  std::uint64_t current = in_flight_.load(std::memory_order_relaxed);
  while (current > 0 && !in_flight_.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace tarvel
