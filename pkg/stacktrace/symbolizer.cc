#include "pkg/stacktrace/symbolizer.h"

#include <backtrace.h>
#include <dlfcn.h>

#include <boost/core/demangle.hpp>

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <utility>

#include "pkg/check/check.h"

namespace catalogue::stacktrace {
namespace {

// The process's one libbacktrace state and the lock that lookups through it
// take. The handle is set once, when the first lookup makes it.
struct DebugInfo {
  explicit DebugInfo(backtrace_state* made) : state(made) {}

  backtrace_state* const state;
  std::mutex reading;
};

void IgnoreError(void*, const char*, int) {}

DebugInfo& ProcessDebugInfo() {
  // Null: libbacktrace finds the executable itself. 1: threaded, so its own
  // allocator and lazily read tables use atomic operations.
  static DebugInfo info(backtrace_create_state(nullptr, 1, IgnoreError, nullptr));
  return info;
}

// What libbacktrace reports for one address. It calls back once per inlined
// function and then for the function that holds them; as in
// Boost.Stacktrace, the last call's values stand.
struct Lookup {
  std::string function;
  std::string file;
  std::size_t line = 0;
};

int OnPcinfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& lookup = *static_cast<Lookup*>(data);
  if (file != nullptr) lookup.file = file;
  if (function != nullptr) lookup.function = function;
  lookup.line = static_cast<std::size_t>(line);
  return 0;
}

void OnSyminfo(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol != nullptr) static_cast<Lookup*>(data)->function = symbol;
}

// Resolves address the way Boost.Stacktrace's libbacktrace backend does: the
// dynamic symbol table names the function when it can, else the symbol
// table, else the debug information; the source location comes from the
// debug information alone.
Frame resolve(backtrace_state* state, const void* address) {
  Frame frame;
  frame.address = address;
  if (address == nullptr) return frame;
  Dl_info dl{};
  const bool loaded = dladdr(address, &dl) != 0;
  if (loaded && dl.dli_fname != nullptr) frame.object = dl.dli_fname;
  Lookup lookup;
  if (state != nullptr) {
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    // As in Boost.Stacktrace, the symbol table is asked unless the callback
    // stopped the lookup, and its name replaces the debug information's.
    if (backtrace_pcinfo(state, pc, OnPcinfo, IgnoreError, &lookup) == 0) {
      backtrace_syminfo(state, pc, OnSyminfo, IgnoreError, &lookup);
    }
  }
  if (loaded && dl.dli_sname != nullptr) {
    frame.function = boost::core::demangle(dl.dli_sname);
  } else if (!lookup.function.empty()) {
    frame.function = boost::core::demangle(lookup.function.c_str());
  }
  frame.file = std::move(lookup.file);
  frame.line = lookup.line;
  return frame;
}

}  // namespace

std::string DisplayName(const Frame& frame) {
  if (!frame.function.empty() || frame.address == nullptr) return frame.function;
  char hex[2 + 2 * sizeof(std::uintptr_t) + 1];
  std::snprintf(hex, sizeof hex, "0x%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(frame.address));
  std::string name = hex;
  if (!frame.file.empty() && frame.line != 0) {
    name += " at ";
    name += frame.file;
    name += ':';
    name += std::to_string(frame.line);
  } else if (!frame.object.empty()) {
    name += " in ";
    name += frame.object;
  }
  return name;
}

Symbolizer::Symbolizer(std::size_t capacity)
    : capacity_(capacity), slots_(std::make_unique<Slot[]>(capacity)) {
  CHECK(capacity > 0, "a symbolizer's cache holds at least one frame");
}

Frame Symbolizer::Resolve(const void* address) {
  Frame frame;
  {
    std::shared_lock lock(mu_);
    if (CopyCached(reinterpret_cast<std::uintptr_t>(address), frame)) return frame;
  }
  return ResolveMissing(address);
}

std::vector<Frame> Symbolizer::Resolve(std::span<const void* const> addresses) {
  std::vector<Frame> frames(addresses.size());
  std::vector<std::size_t> missing;
  {
    std::shared_lock lock(mu_);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (!CopyCached(reinterpret_cast<std::uintptr_t>(addresses[i]), frames[i])) {
        missing.push_back(i);
      }
    }
  }
  for (std::size_t i : missing) frames[i] = ResolveMissing(addresses[i]);
  return frames;
}

std::size_t Symbolizer::CachedFrames() const {
  std::shared_lock lock(mu_);
  return by_address_.size();
}

std::size_t Symbolizer::Misses() const {
  std::shared_lock lock(mu_);
  return misses_;
}

bool Symbolizer::CopyCached(std::uintptr_t address, Frame& out) const {
  auto found = by_address_.find(address);
  if (found == by_address_.end()) return false;
  Slot& slot = slots_[found->second];
  // Read first: a mark already set is not written again, so the threads
  // asking for the same frames do not take its cache line from each other.
  if (!slot.used.load(std::memory_order_relaxed)) {
    slot.used.store(true, std::memory_order_relaxed);
  }
  out = slot.frame;
  return true;
}

Frame Symbolizer::ResolveMissing(const void* address) {
  DebugInfo& info = ProcessDebugInfo();
  std::lock_guard reading(info.reading);
  Frame frame;
  {
    // Another thread may have resolved it while this one waited.
    std::shared_lock lock(mu_);
    if (CopyCached(reinterpret_cast<std::uintptr_t>(address), frame)) return frame;
  }
  frame = resolve(info.state, address);
  remember(frame);
  return frame;
}

void Symbolizer::remember(const Frame& frame) {
  std::lock_guard lock(mu_);
  ++misses_;
  std::size_t at = filled_;
  if (filled_ < capacity_) {
    ++filled_;
  } else {
    // Each used slot the sweep passes loses its mark, so this ends within
    // one turn of the clock.
    while (slots_[sweep_].used.exchange(false, std::memory_order_relaxed)) {
      sweep_ = (sweep_ + 1) % capacity_;
    }
    at = sweep_;
    sweep_ = (sweep_ + 1) % capacity_;
    by_address_.erase(reinterpret_cast<std::uintptr_t>(slots_[at].frame.address));
  }
  slots_[at].frame = frame;
  slots_[at].used.store(false, std::memory_order_relaxed);
  by_address_.emplace(reinterpret_cast<std::uintptr_t>(frame.address), at);
}

}  // namespace catalogue::stacktrace
