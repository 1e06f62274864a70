#include "internal/http/body_memory.h"

#include <malloc.h>

namespace catalogue::http {

bool BodyMemory::Lease::Reserve(std::uint64_t total) {
  if (total <= bytes_) return true;
  if (memory_ == nullptr) {
    bytes_ = total;
    return true;
  }
  if (!memory_->Take(bytes_, total - bytes_)) return false;
  bytes_ = total;
  return true;
}

void BodyMemory::Lease::Release() {
  if (memory_ != nullptr && bytes_ != 0) memory_->Give(bytes_);
  bytes_ = 0;
}

bool BodyMemory::Take(std::uint64_t held, std::uint64_t more) {
  std::uint64_t now = held_.load(std::memory_order_relaxed);
  for (;;) {
    // Alone (every byte held is the caller's), a lease always grows.
    const bool alone = now == held;
    if (limit_ != 0 && !alone && (now > limit_ || more > limit_ - now)) return false;
    if (held_.compare_exchange_weak(now, now + more, std::memory_order_relaxed)) return true;
  }
}

void BodyMemory::Give(std::uint64_t bytes) {
  const std::uint64_t given = given_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  const std::uint64_t left = held_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  if (left != 0 || given < kTrimAfter) return;
  // One of the threads that see nothing held after a large burst trims.
  std::uint64_t expected = given;
  if (given_.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) malloc_trim(0);
}

}  // namespace catalogue::http
