#include "pkg/ramdb/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace catalogue::ramdb {
namespace {

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(BlockArenaTest, BlocksAreAlignedDisjointAndKeepTheirBytes) {
  // Enough blocks to fill the growing chunks and several huge ones.
  constexpr int kBlocks = 30000;
  BlockArena arena(300, 64);
  ASSERT_EQ(arena.BlockBytes(), 320u);
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    auto* b = static_cast<unsigned char*>(arena.Allocate());
    ASSERT_EQ(address(b) % 64, 0u) << i;
    std::memset(b, i & 0xff, arena.BlockBytes());
    blocks.push_back(b);
  }
  std::set<std::uintptr_t> starts;
  for (unsigned char* b : blocks) starts.insert(address(b));
  ASSERT_EQ(starts.size(), blocks.size());
  // Sorted starts at least a block apart: no two blocks overlap.
  std::uintptr_t previous = 0;
  for (std::uintptr_t s : starts) {
    if (previous != 0) {
      ASSERT_GE(s - previous, arena.BlockBytes());
    }
    previous = s;
  }
  for (int i = 0; i < kBlocks; ++i) {
    for (std::size_t at = 0; at < arena.BlockBytes(); at += 61) {
      ASSERT_EQ(blocks[i][at], i & 0xff) << "block " << i << " byte " << at;
    }
  }
  // Growth wastes at most a chunk tail per chunk and the unused newest chunk.
  std::size_t used = kBlocks * arena.BlockBytes();
  EXPECT_GE(arena.MappedBytes(), used);
  EXPECT_LT(arena.MappedBytes(), used + BlockArena::kHugeChunkBytes + 16 * arena.BlockBytes());
}

TEST(BlockArenaTest, ChunksGrowFromSmallToHuge) {
  BlockArena arena(64, 64);
  EXPECT_EQ(arena.MappedBytes(), 0u);
  arena.Allocate();
  EXPECT_EQ(arena.MappedBytes(), BlockArena::kFirstChunkBytes);
  // 16 KiB doubling to 1 MiB maps just under 2 MiB; then huge chunks follow.
  std::size_t perChunk = BlockArena::kFirstChunkBytes / 64;
  for (std::size_t i = 1; i < perChunk + 1; ++i) arena.Allocate();
  EXPECT_EQ(arena.MappedBytes(), 3 * BlockArena::kFirstChunkBytes);
  void* first = nullptr;
  while (arena.MappedBytes() < BlockArena::kHugeChunkBytes) first = arena.Allocate();
  std::size_t small = arena.MappedBytes() - BlockArena::kHugeChunkBytes;
  EXPECT_EQ(small, BlockArena::kHugeChunkBytes - BlockArena::kFirstChunkBytes);
  // The block that opened the huge chunk is its first.
  EXPECT_EQ(address(first) % BlockArena::kHugeChunkBytes, 0u) << "huge chunk not 2 MiB aligned";
}

TEST(BlockArenaTest, FreedBlocksAreReusedBeforeNewSpace) {
  BlockArena arena(128, 64);
  std::vector<void*> blocks;
  for (int i = 0; i < 1000; ++i) blocks.push_back(arena.Allocate());
  std::size_t mapped = arena.MappedBytes();
  std::set<void*> freed;
  for (int i = 0; i < 1000; i += 3) {
    arena.Free(blocks[i]);
    freed.insert(blocks[i]);
  }
  std::set<void*> again;
  for (std::size_t i = 0; i < freed.size(); ++i) again.insert(arena.Allocate());
  EXPECT_EQ(again, freed);
  EXPECT_EQ(arena.MappedBytes(), mapped);
}

TEST(BlockArenaTest, RejectsBadShapes) {
  struct Case {
    std::size_t bytes;
    std::size_t align;
  };
  const Case cases[] = {{64, 0}, {64, 48}, {64, 8192}, {BlockArena::kHugeChunkBytes + 1, 64}};
  for (const Case& c : cases) {
    EXPECT_DEATH(BlockArena(c.bytes, c.align), "check failed")
        << c.bytes << " bytes, align " << c.align;
  }
  EXPECT_EQ(BlockArena(1, 8).BlockBytes(), sizeof(void*));
}

}  // namespace
}  // namespace catalogue::ramdb
