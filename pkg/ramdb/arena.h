// BlockArena: fixed-size blocks carved from large chunks of memory, for the
// nodes of one tree. Chunks grow from 16 KiB to 2 MiB; the 2 MiB ones are
// aligned to 2 MiB and offered to the kernel for transparent huge pages, so a
// large tree's nodes sit densely in few TLB entries. A freed block goes to the
// arena's own pool and is handed out again before fresh space is carved;
// memory returns to the system only when the arena is destroyed.
//
// Not safe for concurrent use. Blocks are raw storage: the caller constructs
// and destroys what it keeps in them.
#pragma once

#include <cstddef>
#include <vector>

namespace catalogue::ramdb {

class BlockArena {
 public:
  static constexpr std::size_t kFirstChunkBytes = std::size_t{16} << 10;
  static constexpr std::size_t kHugeChunkBytes = std::size_t{2} << 20;

  // Blocks of `blockBytes` (at least a pointer's size), each aligned to
  // `blockAlign`, which must be a power of two no larger than 4096 (checked).
  BlockArena(std::size_t blockBytes, std::size_t blockAlign);
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  // Unmaps every chunk; no block may be in use any more.
  ~BlockArena();

  // A block of uninitialised storage. Throws std::bad_alloc when the system
  // has no memory to give.
  void* Allocate();
  // Takes back a block that Allocate gave out.
  void Free(void* block);

  std::size_t BlockBytes() const { return block_bytes_; }
  // Bytes mapped for chunks so far.
  std::size_t MappedBytes() const { return mapped_bytes_; }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct Chunk {
    void* base;
    std::size_t bytes;
  };

  void AddChunk();

  std::size_t block_bytes_;
  FreeBlock* pool_ = nullptr;
  char* carve_ = nullptr;      // next uncarved byte of the newest chunk
  char* carve_end_ = nullptr;  // end of the newest chunk
  std::size_t next_chunk_bytes_ = kFirstChunkBytes;
  std::size_t mapped_bytes_ = 0;
  std::vector<Chunk> chunks_;
};

}  // namespace catalogue::ramdb
