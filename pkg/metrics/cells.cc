#include "pkg/metrics/cells.h"

#include <algorithm>
#include <functional>

#include "pkg/check/check.h"

namespace catalogue::metrics {

namespace {

std::size_t Combine(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <class Key>
std::size_t HashKey(const Key& k) {
  std::size_t h = std::hash<std::uint32_t>{}(k.family);
  for (const auto& v : k.values) h = Combine(h, std::hash<std::string_view>{}(v));
  return h;
}

void AddBits(CellKind kind, std::uint64_t& total, std::uint64_t bits) {
  if (kind == CellKind::kInteger) {
    total += bits;  // wraps, so signed gauge deltas sum right too
  } else {
    total =
        std::bit_cast<std::uint64_t>(std::bit_cast<double>(total) + std::bit_cast<double>(bits));
  }
}

}  // namespace

std::size_t ChildKeyHash::operator()(const ChildKey& k) const { return HashKey(k); }
std::size_t ChildKeyHash::operator()(const ChildKeyView& k) const { return HashKey(k); }

ThreadCells::~ThreadCells() {
  for (auto& chunk : chunks_) delete chunk.load(std::memory_order_relaxed);
}

std::uint64_t ThreadCells::Load(std::uint32_t slot) const {
  const Chunk* chunk = chunks_[slot / kChunkCells].load(std::memory_order_acquire);
  return chunk == nullptr ? 0 : chunk->cells[slot % kChunkCells].load(std::memory_order_relaxed);
}

ThreadCells::Chunk* ThreadCells::AddChunk(std::uint32_t index) {
  CHECK(index < kChunks, "metrics: out of cells");
  auto* chunk = new Chunk;
  // Release: a scraper that sees the pointer sees the zeroed cells.
  chunks_[index].store(chunk, std::memory_order_release);
  return chunk;
}

// The calling thread's cells in each space it recorded into. Its destructor
// runs when the thread exits and folds the cells into their spaces' totals.
class CellSpace::Attachments {
 public:
  struct Entry {
    std::uint64_t space_id;
    std::weak_ptr<CellSpace> space;
    ThreadCells* cells;  // owned by the space while it lives
  };

  ~Attachments() {
    fast_ = {};
    gone_ = true;
    for (Entry& e : entries_) {
      if (std::shared_ptr<CellSpace> space = e.space.lock()) space->Detach(e.cells);
      // Otherwise the space is gone and freed the cells with it.
    }
  }

  ThreadCells* Find(std::uint64_t space_id) const {
    for (const Entry& e : entries_) {
      if (e.space_id == space_id) return e.cells;
    }
    return nullptr;
  }

  void Add(Entry entry) {
    std::erase_if(entries_, [](const Entry& e) { return e.space.expired(); });
    entries_.push_back(std::move(entry));
  }

  // Whether this thread's attachments were destroyed: the thread is exiting.
  static bool Gone() { return gone_; }

 private:
  static constinit thread_local bool gone_;
  std::vector<Entry> entries_;
};

constinit thread_local bool CellSpace::Attachments::gone_ = false;
constinit thread_local CellSpace::FastCache CellSpace::fast_{};

std::shared_ptr<CellSpace> CellSpace::Make() {
  // Ids are never reused, so a thread's cached id cannot match a later space
  // that happens to live at a freed space's address.
  static std::atomic<std::uint64_t> next_id{1};
  return std::shared_ptr<CellSpace>(new CellSpace(next_id.fetch_add(1)));
}

CellSpace::~CellSpace() = default;

std::uint32_t CellSpace::Allocate(std::span<const CellKind> kinds) {
  std::lock_guard lock(mu_);
  const auto first = static_cast<std::uint32_t>(kinds_.size());
  CHECK(kinds_.size() + kinds.size() <= ThreadCells::kMaxSlots, "metrics: out of cells");
  kinds_.insert(kinds_.end(), kinds.begin(), kinds.end());
  retired_.resize(kinds_.size(), 0);
  return first;
}

ThreadCells* CellSpace::AttachThisThread() {
  if (Attachments::Gone()) return nullptr;
  thread_local Attachments attachments;
  ThreadCells* cells = attachments.Find(id_);
  if (cells == nullptr) {
    auto owned = std::make_unique<ThreadCells>();
    cells = owned.get();
    {
      std::lock_guard lock(mu_);
      live_.push_back(std::move(owned));
    }
    attachments.Add({id_, weak_from_this(), cells});
  }
  fast_ = {id_, cells};
  return cells;
}

void CellSpace::Detach(ThreadCells* cells) {
  std::lock_guard lock(mu_);
  RetireLocked(*cells);
  std::erase_if(live_, [cells](const std::unique_ptr<ThreadCells>& c) { return c.get() == cells; });
}

void CellSpace::Retire(const ThreadCells& cells) {
  std::lock_guard lock(mu_);
  RetireLocked(cells);
}

void CellSpace::RetireLocked(const ThreadCells& cells) {
  for (std::uint32_t slot = 0; slot < kinds_.size(); ++slot) {
    AddBits(kinds_[slot], retired_[slot], cells.Load(slot));
  }
}

Totals CellSpace::Sum() const {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> bits = retired_;
  for (const auto& cells : live_) {
    for (std::uint32_t slot = 0; slot < kinds_.size(); ++slot) {
      AddBits(kinds_[slot], bits[slot], cells->Load(slot));
    }
  }
  return Totals(std::move(bits));
}

}  // namespace catalogue::metrics
