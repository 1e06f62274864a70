// BodyMemory: the bound on the request body bytes one server holds in memory
// at once (BODYMEMORY), and the return of that memory to the allocator after
// a burst of large bodies.
//
// A connection takes a Lease before it reads a body and grows it as the body
// arrives (the whole Content-Length at once, a chunked body as it grows).
// A lease grows when the bytes held in all then fit the bound, or when it is
// the only lease holding bytes, so a body larger than the bound alone is
// still read rather than refused for ever. When a lease cannot grow, the
// body is not read and its request is answered 503 with Retry-After
// (ErrBodyMemory). The lease is given back once the request is answered.
//
// When the last held byte is given back after at least kTrimAfter bytes were
// held, the releasing thread calls malloc_trim, so that the pages of large
// bodies and of what was decoded from them go back to the system instead of
// staying in the allocator's arenas.
//
// Thread safety: Lease operations of different leases may run on any
// threads at once; one lease is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>

namespace catalogue::http {

class BodyMemory {
 public:
  // Bytes of bodies given back since the last trim after which the next
  // time nothing is held trims the allocator.
  static constexpr std::uint64_t kTrimAfter = 1u << 20;

  // limit 0: no bound (leases always grow), but memory is still trimmed.
  explicit BodyMemory(std::uint64_t limit = 0) : limit_(limit) {}
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  void SetLimit(std::uint64_t limit) { limit_ = limit; }
  std::uint64_t Limit() const { return limit_; }
  // Bytes held by every lease now.
  std::uint64_t Held() const { return held_.load(std::memory_order_relaxed); }

  class Lease {
   public:
    explicit Lease(BodyMemory* memory = nullptr) : memory_(memory) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    // Holds at least total bytes: true when it already did or could grow.
    bool Reserve(std::uint64_t total);
    // Gives every byte back.
    void Release();
    std::uint64_t Bytes() const { return bytes_; }

   private:
    BodyMemory* memory_;
    std::uint64_t bytes_ = 0;
  };

 private:
  bool Take(std::uint64_t held, std::uint64_t more);
  void Give(std::uint64_t bytes);

  std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> given_{0};  // bytes given back since the last trim
};

}  // namespace catalogue::http
