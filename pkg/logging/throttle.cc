#include "pkg/logging/throttle.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "pkg/check/check.h"

namespace catalogue::logging {
namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
// Before any time a clock gives, yet far enough from the limit that
// subtracting it from a time cannot overflow.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min() / 2;

std::uint64_t Mix(std::uint64_t h, unsigned char byte) { return (h ^ byte) * kFnvPrime; }

std::int64_t Nanos(Throttle::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::uint64_t CauseKey(std::string_view text, std::uint64_t seed) {
  std::uint64_t h = kFnvOffset;
  for (int i = 0; i < 8; ++i) h = Mix(h, static_cast<unsigned char>(seed >> (8 * i)));
  bool inDigits = false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    // A run of digits counts as one '0'.
    if (!(digit && inDigits)) h = Mix(h, static_cast<unsigned char>(digit ? '0' : c));
    inDigits = digit;
  }
  return h == 0 ? 1 : h;
}

std::string SuppressedSummary(std::uint64_t count, std::string_view noun) {
  return fmt::format("{} more {} like the last one suppressed", count, noun);
}

Throttle::Throttle(Options options)
    : refill_(options.refill.count()),
      tolerance_((static_cast<std::int64_t>(options.burst) - 1) * options.refill.count()),
      summary_interval_(options.summary_interval.count()) {
  CHECK(options.burst >= 1, "a throttle passes at least one event at once");
  CHECK(options.refill.count() > 0, "a throttle's refill interval is positive");
  CHECK(options.summary_interval.count() >= 0, "a summary interval is not negative");
  CHECK(options.refill.count() <= std::numeric_limits<std::int64_t>::max() / 4 / options.burst,
        "a throttle's burst of refills fits the clock's range");
  for (Slot& s : slots_) {
    s.tat.store(kNever, std::memory_order_relaxed);
    s.last_summary.store(kNever, std::memory_order_relaxed);
  }
}

bool Throttle::Idle(const Slot& s, std::int64_t now) const {
  // A bucket that is full again, with nothing pending, is as good as new.
  return s.tat.load(std::memory_order_relaxed) <= now &&
         s.pending.load(std::memory_order_relaxed) == 0;
}

Throttle::Slot& Throttle::Find(std::uint64_t cause, std::int64_t now) {
  const std::size_t home = cause % (kSlots - 1);
  // A second look when another thread took the bucket chosen meanwhile.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Slot* candidate = nullptr;
    std::uint64_t held = 0;
    for (std::size_t i = 0; i < kProbe; ++i) {
      Slot& s = slots_[(home + i) % (kSlots - 1)];
      const std::uint64_t c = s.cause.load(std::memory_order_relaxed);
      if (c == cause) return s;
      if (candidate == nullptr && (c == 0 || Idle(s, now))) {
        candidate = &s;
        held = c;
      }
    }
    if (candidate == nullptr) break;
    if (candidate->cause.compare_exchange_strong(held, cause, std::memory_order_relaxed)) {
      // An idle bucket is full already (its tat is past); the new cause's
      // first refusal is summarised at once, as in a fresh one.
      if (held != 0) candidate->last_summary.store(kNever, std::memory_order_relaxed);
      return *candidate;
    }
    if (held == cause) return *candidate;  // taken for this very cause
  }
  return slots_[kSlots - 1];
}

Throttle::Verdict Throttle::Admit(std::uint64_t cause, const char* noun, Clock::time_point at) {
  CHECK(cause != 0, "cause 0 marks a free bucket");
  const std::int64_t now = Nanos(at);
  Slot& s = Find(cause, now);
  if (s.noun.load(std::memory_order_relaxed) != noun) s.noun.store(noun, std::memory_order_relaxed);

  Verdict v;
  std::int64_t tat = s.tat.load(std::memory_order_relaxed);
  while (true) {
    const std::int64_t from = std::max(tat, now);
    if (from - now > tolerance_) {
      v.write = false;
      break;
    }
    if (s.tat.compare_exchange_weak(tat, from + refill_, std::memory_order_relaxed)) break;
  }
  if (!v.write) s.pending.fetch_add(1, std::memory_order_relaxed);
  if (s.pending.load(std::memory_order_relaxed) == 0) return v;
  std::int64_t last = s.last_summary.load(std::memory_order_relaxed);
  if (now - last >= summary_interval_ &&
      s.last_summary.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    v.suppressed = s.pending.exchange(0, std::memory_order_relaxed);
  }
  return v;
}

}  // namespace catalogue::logging
