// Per-thread cells: the storage every counter, gauge and histogram records
// into, laid out so that recording never writes memory another thread writes.
//
// A CellSpace hands out slots. Each thread that records gets a ThreadCells of
// its own, a directory of lazily allocated, cache-line aligned chunks of
// 64-bit cells indexed by slot. The owning thread updates a cell with a relaxed
// load and a relaxed store (no read-modify-write, no lock); a scrape reads the
// cells of every thread with relaxed loads and adds them up. When a thread
// exits, its cells are folded into the space's retired totals under the
// space's mutex, so nothing it counted is lost and no scrape counts it twice.
//
// A cell holds an unsigned integer (counters, bucket counts; gauges as two's
// complement, whose wrapping sums equal the signed sums) or the bits of a
// double (histogram sums), as the slot's kind says.
//
// Thread safety: Allocate, Sum and the recording calls may run on any threads
// at once. A ThreadCells is written only by its owning thread.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace catalogue::metrics {

enum class CellKind : std::uint8_t { kInteger, kDouble };

// Totals of every slot at one moment of a scrape.
class Totals {
 public:
  explicit Totals(std::vector<std::uint64_t> bits) : bits_(std::move(bits)) {}

  // Slots allocated after the totals were taken read as zero.
  std::uint64_t Integer(std::uint32_t slot) const { return slot < bits_.size() ? bits_[slot] : 0; }
  double Double(std::uint32_t slot) const { return std::bit_cast<double>(Integer(slot)); }

 private:
  std::vector<std::uint64_t> bits_;
};

// The key of a labelled child in a thread's lookup cache: the family's index
// and the label values. Lookups use string views; the cache owns strings.
struct ChildKey {
  std::uint32_t family;
  std::vector<std::string> values;
};
struct ChildKeyView {
  std::uint32_t family;
  std::span<const std::string_view> values;
};
struct ChildKeyHash {
  using is_transparent = void;
  std::size_t operator()(const ChildKey& k) const;
  std::size_t operator()(const ChildKeyView& k) const;
};
struct ChildKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (a.family != b.family || a.values.size() != b.values.size()) return false;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
      if (std::string_view(a.values[i]) != std::string_view(b.values[i])) return false;
    }
    return true;
  }
};

// One thread's cells of one CellSpace.
class ThreadCells {
 public:
  static constexpr std::uint32_t kChunkCells = 256;
  static constexpr std::uint32_t kChunks = 256;
  static constexpr std::uint32_t kMaxSlots = kChunkCells * kChunks;

  ThreadCells() = default;
  ThreadCells(const ThreadCells&) = delete;
  ThreadCells& operator=(const ThreadCells&) = delete;
  ~ThreadCells();

  // Owning thread only.
  void AddInteger(std::uint32_t slot, std::uint64_t delta) {
    std::atomic<std::uint64_t>& cell = Cell(slot);
    cell.store(cell.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
  void AddDouble(std::uint32_t slot, double delta) {
    std::atomic<std::uint64_t>& cell = Cell(slot);
    const double sum = std::bit_cast<double>(cell.load(std::memory_order_relaxed)) + delta;
    cell.store(std::bit_cast<std::uint64_t>(sum), std::memory_order_relaxed);
  }

  // Any thread: the cell's bits, 0 when never written.
  std::uint64_t Load(std::uint32_t slot) const;

  // Owning thread only: label values to a labelled child's first slot.
  using ChildCache = std::unordered_map<ChildKey, std::uint32_t, ChildKeyHash, ChildKeyEqual>;
  ChildCache& Children() { return children_; }

 private:
  // Own cache lines, so no two threads' cells share one.
  struct alignas(64) Chunk {
    std::array<std::atomic<std::uint64_t>, kChunkCells> cells{};
  };

  std::atomic<std::uint64_t>& Cell(std::uint32_t slot) {
    Chunk* chunk = chunks_[slot / kChunkCells].load(std::memory_order_relaxed);
    if (chunk == nullptr) [[unlikely]]
      chunk = AddChunk(slot / kChunkCells);
    return chunk->cells[slot % kChunkCells];
  }
  Chunk* AddChunk(std::uint32_t index);

  std::array<std::atomic<Chunk*>, kChunks> chunks_{};
  ChildCache children_;
};

class CellSpace : public std::enable_shared_from_this<CellSpace> {
 public:
  static std::shared_ptr<CellSpace> Make();
  CellSpace(const CellSpace&) = delete;
  CellSpace& operator=(const CellSpace&) = delete;
  ~CellSpace();

  // Consecutive slots of the given kinds; returns the first.
  std::uint32_t Allocate(std::span<const CellKind> kinds);

  // Runs update(ThreadCells&) on the calling thread's cells. After the
  // thread's storage is gone (a recording from a thread-local destructor),
  // the update goes straight to the retired totals.
  template <class Update>
  void Record(Update&& update) {
    if (fast_.space_id == id_) [[likely]] {
      update(*fast_.cells);
      return;
    }
    RecordSlowly(update);
  }

  // The calling thread's cells, attached on first use; nullptr once the
  // thread's storage is gone.
  ThreadCells* ThisThread() {
    if (fast_.space_id == id_) [[likely]]
      return fast_.cells;
    return AttachThisThread();
  }

  // The totals of every slot: retired threads plus the live ones.
  Totals Sum() const;

 private:
  // The calling thread's attachments, and their detachment when it exits.
  class Attachments;
  // The last space the calling thread recorded into. Trivially destructible
  // and constant-initialised, so the hot path reads it without a guard.
  struct FastCache {
    std::uint64_t space_id = 0;
    ThreadCells* cells = nullptr;
  };
  static constinit thread_local FastCache fast_;

  explicit CellSpace(std::uint64_t id) : id_(id) {}

  // Out of line, so that Record inlines into its callers.
  template <class Update>
  [[gnu::noinline]] void RecordSlowly(Update& update) {
    if (ThreadCells* cells = AttachThisThread()) {
      update(*cells);
      return;
    }
    auto orphan = std::make_unique<ThreadCells>();
    update(*orphan);
    Retire(*orphan);
  }
  ThreadCells* AttachThisThread();
  void Detach(ThreadCells* cells);
  void Retire(const ThreadCells& cells);  // requires mu_ not held
  void RetireLocked(const ThreadCells& cells);

  const std::uint64_t id_;  // unique for the life of the process; never 0
  mutable std::mutex mu_;
  std::vector<CellKind> kinds_;                     // by slot; guarded by mu_
  std::vector<std::uint64_t> retired_;              // by slot; guarded by mu_
  std::vector<std::unique_ptr<ThreadCells>> live_;  // guarded by mu_
};

}  // namespace catalogue::metrics
