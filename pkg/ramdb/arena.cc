#include "pkg/ramdb/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "pkg/check/check.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define RAMDB_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define RAMDB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define RAMDB_POISON(p, n) ((void)(p), (void)(n))
#define RAMDB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace catalogue::ramdb {
namespace {

// Maps `bytes` of zeroed memory aligned to `align` (a multiple of the page
// size), trimming the over-mapped head and tail.
void* MapAligned(std::size_t bytes, std::size_t align) {
  if (align <= 4096) {
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    return base;
  }
  std::size_t span = bytes + align;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  std::uintptr_t aligned = (start + align - 1) & ~(std::uintptr_t{align} - 1);
  std::size_t head = aligned - start;
  if (head > 0) munmap(raw, head);
  std::size_t tail = span - head - bytes;
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  return reinterpret_cast<void*>(aligned);
}

std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The block size rounded up to the alignment, after checking both.
std::size_t BlockSizeOf(std::size_t bytes, std::size_t align) {
  CHECK(align != 0 && (align & (align - 1)) == 0 && align <= 4096,
        "arena block alignment must be a power of two <= 4096");
  std::size_t size = RoundUp(std::max(bytes, sizeof(void*)), align);
  CHECK(size <= BlockArena::kHugeChunkBytes, "arena block too large");
  return size;
}

}  // namespace

BlockArena::BlockArena(std::size_t blockBytes, std::size_t blockAlign)
    : block_bytes_(BlockSizeOf(blockBytes, blockAlign)) {}

BlockArena::~BlockArena() {
  for (const Chunk& c : chunks_) {
    RAMDB_UNPOISON(c.base, c.bytes);
    munmap(c.base, c.bytes);
  }
}

void* BlockArena::Allocate() {
  if (pool_ != nullptr) {
    FreeBlock* block = pool_;
    RAMDB_UNPOISON(block, block_bytes_);
    pool_ = block->next;
    return block;
  }
  if (static_cast<std::size_t>(carve_end_ - carve_) < block_bytes_) AddChunk();
  void* block = carve_;
  carve_ += block_bytes_;
  RAMDB_UNPOISON(block, block_bytes_);
  return block;
}

void BlockArena::Free(void* block) {
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = pool_;
  pool_ = freed;
  RAMDB_POISON(block, block_bytes_);
}

// Chunks double up to the huge size, so that a small tree maps little and a
// large one mostly lives in huge pages. The tail of the old chunk too short
// for a block is left unused.
void BlockArena::AddChunk() {
  std::size_t bytes = next_chunk_bytes_;
  bool huge = bytes >= kHugeChunkBytes;
  void* base = MapAligned(bytes, huge ? kHugeChunkBytes : 4096);
  if (huge) madvise(base, bytes, MADV_HUGEPAGE);  // advice only; failure is harmless
  try {
    chunks_.push_back({base, bytes});
  } catch (...) {
    munmap(base, bytes);
    throw;
  }
  mapped_bytes_ += bytes;
  carve_ = static_cast<char*>(base);
  carve_end_ = carve_ + bytes;
  RAMDB_POISON(base, bytes);
  if (!huge) next_chunk_bytes_ *= 2;
}

}  // namespace catalogue::ramdb
