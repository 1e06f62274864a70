// Throttle: bounds how often log output of one cause is written, so that a
// flood of one failure cannot fill the log while an ordinary burst of it is
// written in full.
//
//   logging::Throttle throttle;  // 20 at once, then one per 200 ms
//   auto v = throttle.Admit(logging::CauseKey(message), "lines", Now());
//   if (v.suppressed > 0) Write(SuppressedSummary(v.suppressed, "lines"));
//   if (v.write) Write(message);
//
// Each cause has a token bucket: `burst` events pass at once, then one more
// each `refill`. An event the bucket refuses is counted, and the count is
// handed out for one summary line with the first event of that cause, passed
// or refused, that comes at least `summary_interval` after the cause's last
// summary (the first refusal of a cause gets one at once). So a sustained
// flood of one cause writes one full line per refill interval and one
// summary per summary interval; every event is either written or counted in
// exactly one summary, and a count still pending when the flood ends comes
// out with the cause's next event after the interval, or with Drain.
//
// Causes share a fixed table of buckets, so no number of causes makes it
// grow. A new cause takes a free bucket near its key's place, or the bucket
// of a cause that has since been idle (full again, nothing pending); when
// none is there, it shares one overflow bucket with every such cause.
//
// Thread safety: every operation may be called from any number of threads at
// once. Admit takes no lock and allocates nothing: each bucket is a few
// atomic words updated by compare-and-swap. The bound holds exactly for
// concurrent events of one cause; only when a bucket changes hands at the
// same moment may one event be counted against the new cause.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace catalogue::logging {

// The key of a cause given by text, e.g. an error's message: texts that
// differ only in their runs of decimal digits (a byte offset, a port, a
// count) are one cause. seed separates causes of the same text (e.g. the
// place a failure was raised). Never 0.
std::uint64_t CauseKey(std::string_view text, std::uint64_t seed = 0);

// "<count> more <noun> like the last one suppressed".
std::string SuppressedSummary(std::uint64_t count, std::string_view noun);

// The bounds of a Throttle.
struct ThrottleOptions {
  int burst = 20;                                            // pass at once; at least 1
  std::chrono::nanoseconds refill{200'000'000};              // one more passes each; positive
  std::chrono::nanoseconds summary_interval{1'000'000'000};  // between summaries
};

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  using Options = ThrottleOptions;

  // What to write for one event.
  struct Verdict {
    bool write = true;             // the event itself, in full
    std::uint64_t suppressed = 0;  // when not 0, first a summary of this many refused events
  };

  // REQUIRES: options as commented above (checked).
  explicit Throttle(Options options = {});
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // One event of cause at now. noun names what the cause's events are, for
  // the summary (Drain hands it back). REQUIRES: cause is not 0; noun has
  // static storage (a literal).
  Verdict Admit(std::uint64_t cause, const char* noun, Clock::time_point now);

  // Hands the pending count of every cause that has one to fn(noun, count)
  // and clears it, e.g. at shutdown.
  template <class Fn>
  void Drain(Fn&& fn) {
    for (Slot& s : slots_) {
      const std::uint64_t n = s.pending.exchange(0, std::memory_order_relaxed);
      if (n > 0) fn(s.noun.load(std::memory_order_relaxed), n);
    }
  }

 private:
  static constexpr std::size_t kSlots = 64;  // the last one is the overflow bucket
  static constexpr std::size_t kProbe = 8;   // places a cause may take, from its key's

  // A cache line each, so a flood of one cause does not slow its neighbours.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> cause{0};  // 0: free; never 0 for the overflow bucket
    std::atomic<const char*> noun{""};
    // The bucket as a theoretical arrival time (GCRA): an event at t passes
    // when tat - t is at most (burst - 1) refills, and moves tat one refill on.
    std::atomic<std::int64_t> tat{0};
    std::atomic<std::uint64_t> pending{0};      // refused since the last summary
    std::atomic<std::int64_t> last_summary{0};  // when the last summary was handed out
  };

  Slot& Find(std::uint64_t cause, std::int64_t now);
  bool Idle(const Slot& s, std::int64_t now) const;

  const std::int64_t refill_;
  const std::int64_t tolerance_;  // (burst - 1) refills
  const std::int64_t summary_interval_;
  std::array<Slot, kSlots> slots_;
};

}  // namespace catalogue::logging
