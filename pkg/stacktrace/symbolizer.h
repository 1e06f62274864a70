// Resolves code addresses, such as the frames of a captured
// boost::stacktrace::stacktrace, to function names and source locations, and
// keeps a bounded cache of the frames it resolved, so that a failure report
// for a throw site seen before costs a few lookups.
//
// All Symbolizers read the debug information through one libbacktrace state
// for the whole process, made on first use and never replaced. A state keeps
// the DWARF tables it has read (tens of megabytes for this program and its
// libraries) and libbacktrace offers no way to free one, so a state per thread
// or per Symbolizer would read and keep a copy each. Lookups that miss the
// cache are serialised around that state: with two threads reading the same
// tables at once, libbacktrace's threaded mode builds them twice and keeps
// both, and misses are rare once the throw sites have been seen.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace catalogue::stacktrace {

// What is known of one code address. function, file and line are what
// Boost.Stacktrace's frame::name(), source_file() and source_line() give for
// the address.
struct Frame {
  const void* address = nullptr;
  std::string function;  // demangled; empty when no symbol covers the address
  std::string file;      // empty without line information for the address
  std::size_t line = 0;  // 0 when unknown
  std::string object;    // the executable or library holding it; empty if none

  friend bool operator==(const Frame&, const Frame&) = default;
};

// The name a stack listing shows for the frame: its function, or when none is
// known the address in hex followed by " at file:line" or " in object", as
// boost::stacktrace::to_string writes such a frame. Empty for a null address.
std::string DisplayName(const Frame& frame);

// Resolves addresses through the process's libbacktrace state, remembering at
// most a fixed number of resolved frames. Safe to use from many threads at
// once; lookups that hit the cache share a lock and do not wait for each
// other, and hand out copies, so no count of users is shared. When the cache
// is full, a new frame takes the place of one that no lookup has asked for
// since the last sweep (the clock approximation of least recently used).
class Symbolizer {
 public:
  // capacity: how many resolved frames the cache keeps; at least one.
  explicit Symbolizer(std::size_t capacity);
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The frame at address, from the cache when it was resolved before.
  Frame Resolve(const void* address);
  // The frames at the addresses, in their order: a stack takes the cache's
  // lock once, and once more per frame not cached.
  std::vector<Frame> Resolve(std::span<const void* const> addresses);

  // How many resolved frames the cache holds now.
  std::size_t CachedFrames() const;
  // How many lookups have missed the cache and read the debug information.
  std::size_t Misses() const;

 private:
  struct Slot {
    Frame frame;
    std::atomic<bool> used{false};  // asked for since the sweep last passed
  };

  // Copies the cached frame at address into out, marking it used; false if
  // there is none. The caller holds mu_, shared or not.
  bool CopyCached(std::uintptr_t address, Frame& out) const;
  Frame ResolveMissing(const void* address);
  // Caches a frame not cached yet, in a free slot or in the first one the
  // sweep finds unused.
  void remember(const Frame& frame);

  const std::size_t capacity_;
  mutable std::shared_mutex mu_;
  std::unique_ptr<Slot[]> slots_;  // capacity_ of them, the first filled_ in use
  std::size_t filled_ = 0;
  std::size_t sweep_ = 0;  // the next slot the sweep looks at
  std::size_t misses_ = 0;
  std::unordered_map<std::uintptr_t, std::size_t> by_address_;
};

}  // namespace catalogue::stacktrace
