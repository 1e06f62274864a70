#include "pkg/ramdb/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/ramdb/indexes.h"

namespace catalogue::ramdb {

// Checks the shape of a tree from the inside.
struct BTreeInspector {
  // Describes the first broken rule of the tree, or answers "" when the node
  // sizes, leaf depths, height, key order, size count, vacated slots and free
  // list are as they must be.
  template <class Key, class Value, class Less>
  static std::string Check(const BTree<Key, Value, Less>& tree) {
    using Tree = BTree<Key, Value, Less>;
    std::string fault;
    std::vector<std::pair<Key, Value>> walked;
    int leafDepth = -1;
    if (tree.root_ != nullptr) {
      if (tree.root_->count == 0) return "empty root";
      CheckNode<Tree>(tree.root_, true, 0, leafDepth, walked, fault);
      if (fault.empty() && leafDepth != tree.height_) fault = "height differs from leaf depth";
    }
    if (!fault.empty()) return fault;
    for (std::size_t i = 1; i < walked.size(); ++i) {
      if (!tree.less_(walked[i - 1].first, walked[i].first)) return "keys out of order";
    }
    if (walked.size() != tree.Size()) return "size count differs from the entries held";
    if (tree.free_count_ < 0 || tree.free_count_ > Tree::kFreeListCapacity) {
      return "free list over capacity";
    }
    for (int i = 0; i < tree.free_count_; ++i) {
      const auto* n = tree.free_list_[i];
      if (n->count != 0) return "free node holds entries";
      for (int j = 0; j < Tree::kMaxItems; ++j) {
        if (!(n->keys[j] == Key{}) || !(n->values[j] == Value{})) return "free node keeps an entry";
      }
      if (n->leaf) continue;
      for (const auto* child : Tree::inner(n)->children) {
        if (child != nullptr) return "free node keeps a child";
      }
    }
    return "";
  }

  template <class Key, class Value, class Less>
  static std::vector<const void*> FreeNodes(const BTree<Key, Value, Less>& tree) {
    return std::vector<const void*>(tree.free_list_.begin(),
                                    tree.free_list_.begin() + tree.free_count_);
  }

  // Bytes the tree's node arenas have mapped so far.
  template <class Key, class Value, class Less>
  static std::size_t MappedBytes(const BTree<Key, Value, Less>& tree) {
    return tree.leaf_arena_.MappedBytes() + tree.inner_arena_.MappedBytes();
  }

  // The bytes of a leaf and of an inner node.
  template <class Key, class Value, class Less>
  static std::pair<std::size_t, std::size_t> NodeBytes(const BTree<Key, Value, Less>& tree) {
    return {tree.leaf_arena_.BlockBytes(), tree.inner_arena_.BlockBytes()};
  }

  // The keys the root holds (the keys a walk down meets first).
  template <class Key, class Value, class Less>
  static std::vector<Key> RootKeys(const BTree<Key, Value, Less>& tree) {
    if (tree.root_ == nullptr) return {};
    return std::vector<Key>(tree.root_->keys.begin(), tree.root_->keys.begin() + tree.root_->count);
  }

  template <class Key, class Value, class Less>
  static std::set<const void*> TreeNodes(const BTree<Key, Value, Less>& tree) {
    std::set<const void*> nodes;
    if (tree.root_ != nullptr) collect<BTree<Key, Value, Less>>(tree.root_, nodes);
    return nodes;
  }

 private:
  template <class Tree, class Node, class Key, class Value>
  static void CheckNode(const Node* n, bool root, int depth, int& leafDepth,
                        std::vector<std::pair<Key, Value>>& walked, std::string& fault) {
    if (!fault.empty()) return;
    if (n->count > Tree::kMaxItems) fault = "node over 9 entries";
    if (!root && n->count < Tree::kMinItems) fault = "non-root node under 4 entries";
    for (int i = n->count; i < Tree::kMaxItems; ++i) {
      if (!(n->keys[i] == Key{}) || !(n->values[i] == Value{})) {
        fault = "vacated slot keeps an entry";
      }
    }
    if (!n->leaf) {
      for (int i = 0; i < Tree::kMaxChildren; ++i) {
        bool inUse = i <= n->count;
        if ((Tree::inner(n)->children[i] != nullptr) != inUse) {
          fault = "child pointers do not match the entries";
        }
      }
    }
    if (!fault.empty()) return;
    if (n->leaf) {
      if (leafDepth == -1) leafDepth = depth;
      if (leafDepth != depth) fault = "leaves at different depths";
      for (int i = 0; i < n->count; ++i) walked.emplace_back(n->keys[i], n->values[i]);
      return;
    }
    for (int i = 0; i <= n->count; ++i) {
      CheckNode<Tree>(Tree::inner(n)->children[i], false, depth + 1, leafDepth, walked, fault);
      if (i < n->count) walked.emplace_back(n->keys[i], n->values[i]);
    }
  }

  template <class Tree, class Node>
  static void collect(const Node* n, std::set<const void*>& nodes) {
    nodes.insert(n);
    if (n->leaf) return;
    for (int i = 0; i <= n->count; ++i) collect<Tree>(Tree::inner(n)->children[i], nodes);
  }
};

namespace {

// Keys mapped to numbers; the tests store values that differ from their keys
// so that a value parted from its key shows.
using IntTree = BTree<std::uint64_t, std::uint64_t>;
using Entries = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Entries walk(const IntTree& tree) {
  Entries out;
  tree.Ascend([&](std::uint64_t k, std::uint64_t v) {
    out.emplace_back(k, v);
    return true;
  });
  return out;
}

std::uint64_t ValueOf(std::uint64_t key) { return key * 3 + 1; }

// One stretch of a random run: how many operations, and the chance in
// percent of each kind (the rest are finds).
struct Phase {
  const char* name;
  int operations;
  int insert_percent;
  int remove_percent;
};

// Runs the phases against a tree and a std::map side by side, comparing
// every answer, and checks the whole tree after each phase. Every insert
// stores a fresh value, so replacements and moved values are checked too;
// half the inserts are InsertNew, which must leave a stored entry alone.
void RunAgainstMap(std::uint64_t seed, std::uint64_t keyRange, const std::vector<Phase>& phases) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> keys(1, keyRange);
  std::uniform_int_distribution<int> percent(0, 99);
  IntTree tree;
  std::map<std::uint64_t, std::uint64_t> model;
  std::uint64_t version = 0;
  for (const Phase& phase : phases) {
    SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + ", phase " + phase.name);
    for (int op = 0; op < phase.operations; ++op) {
      std::uint64_t key = keys(rng);
      int roll = percent(rng);
      auto held = model.find(key);
      std::optional<std::uint64_t> before;
      if (held != model.end()) before = held->second;
      if (roll < phase.insert_percent && op % 2 == 0) {
        std::uint64_t value = ++version;
        model[key] = value;
        ASSERT_EQ(tree.Insert(key, value), before) << "insert " << key;
      } else if (roll < phase.insert_percent) {
        std::uint64_t value = ++version;
        if (!before) model[key] = value;
        ASSERT_EQ(tree.InsertNew(key, value), !before) << "insert new " << key;
      } else if (roll < phase.insert_percent + phase.remove_percent) {
        model.erase(key);
        ASSERT_EQ(tree.Remove(key), before) << "remove " << key;
      } else {
        const std::uint64_t* found = tree.Find(key);
        ASSERT_EQ(found != nullptr, before.has_value()) << "find " << key;
        if (found != nullptr) {
          ASSERT_EQ(*found, *before);
        }
      }
      ASSERT_EQ(tree.Size(), model.size());
    }
    ASSERT_EQ(BTreeInspector::Check(tree), "");
    ASSERT_EQ(walk(tree), Entries(model.begin(), model.end()));
  }
}

TEST(BTreeTest, RandomOperationsMatchStdMap) {
  const std::vector<Phase> phases = {
      {"grow", 60000, 75, 10},   {"churn", 60000, 40, 40},  {"mostly finds", 30000, 10, 10},
      {"shrink", 60000, 10, 75}, {"regrow", 40000, 80, 10}, {"drain", 120000, 0, 90},
  };
  // A narrow key range makes repeats and misses common; a wide one grows a
  // deep tree.
  RunAgainstMap(1, 3000, phases);
  RunAgainstMap(2, 40000, phases);
  RunAgainstMap(3, 1u << 30, phases);
}

// Random batches against a std::map: each batch stores exactly the prefix
// before its first key that is stored already (before the batch or earlier in
// it), leaves the values from there on untouched, and the tree keeps its
// shape. Removals between batches refill and drain the free list.
void RunBatchesAgainstMap(std::uint64_t seed, std::uint64_t keyRange, int maxBatch) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> keys(1, keyRange);
  std::uniform_int_distribution<int> sizes(0, maxBatch);
  IntTree tree;
  std::map<std::uint64_t, std::uint64_t> model;
  std::uint64_t version = 0;
  int refusals = 0;
  std::vector<std::uint64_t> offered;  // every key of every batch so far
  for (int round = 0; round < 600; ++round) {
    std::vector<std::uint64_t> batchKeys;
    std::vector<std::uint64_t> values;
    for (int n = sizes(rng); n > 0; --n) {
      // In a wide range, repeats must be made on purpose: now and then a key
      // of this batch or of an earlier one.
      std::uint64_t key = keys(rng);
      if (rng() % 256 == 0 && !batchKeys.empty()) key = batchKeys[rng() % batchKeys.size()];
      if (rng() % 256 == 0 && !offered.empty()) key = offered[rng() % offered.size()];
      batchKeys.push_back(key);
      offered.push_back(key);
      values.push_back(++version);
    }
    const std::vector<std::uint64_t> given = values;
    std::size_t want = 0;
    while (want < batchKeys.size() && !model.contains(batchKeys[want])) {
      model[batchKeys[want]] = values[want];
      ++want;
    }
    std::size_t stored = tree.InsertNewAll(batchKeys, values);
    ASSERT_EQ(stored, want) << "round " << round;
    if (want < batchKeys.size()) ++refusals;
    for (std::size_t i = want; i < values.size(); ++i) ASSERT_EQ(values[i], given[i]);
    ASSERT_EQ(tree.Size(), model.size());
    if (round % 3 == 2) {
      for (int n = 0; n < maxBatch; ++n) {
        std::uint64_t key = keys(rng);
        auto held = model.find(key);
        std::optional<std::uint64_t> before;
        if (held != model.end()) before = held->second;
        model.erase(key);
        ASSERT_EQ(tree.Remove(key), before);
      }
    }
    if (round % 50 == 49) {
      ASSERT_EQ(BTreeInspector::Check(tree), "") << "round " << round;
      ASSERT_EQ(walk(tree), Entries(model.begin(), model.end()));
    }
  }
  EXPECT_GT(refusals, 50) << "too few batches met a stored key";
  ASSERT_EQ(BTreeInspector::Check(tree), "");
  ASSERT_EQ(walk(tree), Entries(model.begin(), model.end()));
}

TEST(BTreeTest, BatchInsertsMatchStdMap) {
  // Small batches in a small range repeat keys within a batch; batches longer
  // than a walked group cross group bounds; a wide range grows a deep tree
  // whose batches split nodes on paths that later keys had walked.
  RunBatchesAgainstMap(1, 500, 8);
  RunBatchesAgainstMap(2, 20000, 300);
  RunBatchesAgainstMap(3, 1u << 30, 1000);
}

TEST(BTreeTest, BatchOfOneIsInsertNew) {
  IntTree batched;
  IntTree single;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 5000; ++i) {
    std::uint64_t key = rng() % 3000;
    std::uint64_t value = ValueOf(key) + i;
    std::uint64_t k[] = {key};
    std::uint64_t v[] = {value};
    ASSERT_EQ(batched.InsertNewAll(k, v) == 1, single.InsertNew(key, value));
  }
  EXPECT_EQ(walk(batched), walk(single));
  EXPECT_EQ(BTreeInspector::Check(batched), "");
  IntTree empty;
  EXPECT_EQ(empty.InsertNewAll({}, {}), 0u);
}

// One batch of each shape into a tree of stored keys (the multiples of 1000
// from 1000 on), checked against a second tree that gets the same keys by
// InsertNew one at a time until the first refusal: the count, the refused
// position, the entries and the shape rules must agree.
TEST(BTreeTest, BatchShapesMatchInsertingOneByOne) {
  enum class Shape { kAscendingInOneGap, kDescendingInOneGap, kScattered };
  enum class Repeat { kNone, kInBatch, kStoredInLeaf, kStoredInRoot };
  struct Case {
    const char* name;
    std::uint64_t stored;  // keys in the tree before the batch
    Shape shape;
    std::size_t size;
    Repeat repeat;
    std::size_t at;  // where the repeated key goes in the batch
  };
  const Case cases[] = {
      {"into an empty tree", 0, Shape::kScattered, 50, Repeat::kNone, 0},
      {"into a tree of one leaf", 5, Shape::kScattered, 50, Repeat::kNone, 0},
      {"ascending keys that all split one leaf after another", 20000, Shape::kAscendingInOneGap,
       300, Repeat::kNone, 0},
      {"descending keys that all split one leaf after another", 20000, Shape::kDescendingInOneGap,
       300, Repeat::kNone, 0},
      {"scattered keys", 20000, Shape::kScattered, 100, Repeat::kNone, 0},
      {"scattered keys over more than one walked group", 20000, Shape::kScattered, 700,
       Repeat::kNone, 0},
      {"a key repeated inside the batch", 20000, Shape::kScattered, 100, Repeat::kInBatch, 60},
      {"a key repeated inside one gap", 20000, Shape::kAscendingInOneGap, 100, Repeat::kInBatch,
       70},
      {"a repeat in a later walked group", 20000, Shape::kScattered, 400, Repeat::kInBatch, 300},
      {"a stored key of a leaf", 20000, Shape::kScattered, 100, Repeat::kStoredInLeaf, 40},
      {"a stored key of the root", 20000, Shape::kScattered, 100, Repeat::kStoredInRoot, 40},
      {"a stored key first", 20000, Shape::kScattered, 100, Repeat::kStoredInRoot, 0},
      {"a stored key last", 20000, Shape::kScattered, 100, Repeat::kStoredInLeaf, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntTree batched;
    IntTree single;
    for (std::uint64_t k = 1; k <= c.stored; ++k) {
      batched.Insert(k * 1000, ValueOf(k * 1000));
      single.Insert(k * 1000, ValueOf(k * 1000));
    }
    std::mt19937_64 rng(c.size + c.at);
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i < c.size; ++i) {
      switch (c.shape) {
        case Shape::kAscendingInOneGap:
          keys.push_back(5000 * 1000 + 1 + i);
          break;
        case Shape::kDescendingInOneGap:
          keys.push_back(5000 * 1000 + 999 - i);
          break;
        case Shape::kScattered:
          // Never a multiple of 1000, so never stored; repeats by chance are
          // too rare in this range to matter, and any is caught below.
          keys.push_back((rng() % (c.stored + 1000)) * 1000 + 1 + rng() % 999);
          break;
      }
    }
    std::size_t want = c.size;
    switch (c.repeat) {
      case Repeat::kNone:
        break;
      case Repeat::kInBatch:
        keys[c.at] = keys[c.at / 2];
        want = c.at;
        break;
      case Repeat::kStoredInLeaf:
        // Stored keys that are not in the root are in lower nodes; most of
        // them in leaves.
        keys[c.at] = 1000 * 4321;
        want = c.at;
        break;
      case Repeat::kStoredInRoot: {
        std::vector<std::uint64_t> root = BTreeInspector::RootKeys(batched);
        ASSERT_FALSE(root.empty());
        keys[c.at] = root[root.size() / 2];
        want = c.at;
        break;
      }
    }
    if (c.repeat == Repeat::kStoredInLeaf) {
      std::vector<std::uint64_t> root = BTreeInspector::RootKeys(batched);
      ASSERT_EQ(std::count(root.begin(), root.end(), keys[c.at]), 0);
    }
    std::vector<std::uint64_t> values;
    for (std::size_t i = 0; i < keys.size(); ++i) values.push_back(ValueOf(keys[i]) + 7 * i);
    const std::vector<std::uint64_t> given = values;
    const std::size_t nodesBefore = BTreeInspector::TreeNodes(batched).size();

    std::size_t oneByOne = 0;
    while (oneByOne < keys.size() && single.InsertNew(keys[oneByOne], values[oneByOne])) {
      ++oneByOne;
    }
    const std::size_t stored = batched.InsertNewAll(keys, values);
    EXPECT_EQ(oneByOne, want);
    EXPECT_EQ(stored, oneByOne);
    EXPECT_EQ(batched.Size(), c.stored + stored);
    EXPECT_EQ(walk(batched), walk(single));
    EXPECT_EQ(BTreeInspector::Check(batched), "");
    for (std::size_t i = stored; i < values.size(); ++i) EXPECT_EQ(values[i], given[i]) << i;
    if (c.shape != Shape::kScattered && c.stored > 0) {
      // The whole batch went into one gap: its leaf split again and again.
      EXPECT_GE(BTreeInspector::TreeNodes(batched).size() - nodesBefore, stored / 9);
    }
  }
}

TEST(BTreeTest, AscendAfterStartsPastTheKey) {
  IntTree tree;
  for (std::uint64_t i = 1; i <= 2000; ++i) tree.Insert(i * 2, ValueOf(i * 2));
  struct Case {
    std::uint64_t after;
    std::uint64_t first;  // 0: nothing follows
  };
  const Case cases[] = {{0, 2},       {1, 2},       {2, 4},
                        {3, 4},       {1001, 1002}, {3998, 4000},
                        {3999, 4000}, {4000, 0},    {~std::uint64_t{0}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("after " + std::to_string(c.after));
    std::vector<std::uint64_t> seen;
    tree.AscendAfter(c.after, [&](std::uint64_t k, std::uint64_t v) {
      EXPECT_EQ(v, ValueOf(k));
      seen.push_back(k);
      return true;
    });
    if (c.first == 0) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), c.first);
    EXPECT_EQ(seen.size(), (4000 - c.first) / 2 + 1);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }
  // It stops when the visitor says so.
  int visits = 0;
  EXPECT_FALSE(tree.AscendAfter(100, [&](std::uint64_t, std::uint64_t) { return ++visits < 5; }));
  EXPECT_EQ(visits, 5);
  EXPECT_TRUE(IntTree().AscendAfter(1, [](std::uint64_t, std::uint64_t) { return false; }));
}

TEST(BTreeTest, SequentialPatterns) {
  constexpr std::uint64_t kCount = 5000;
  struct Case {
    const char* name;
    bool ascending_insert;
    bool ascending_remove;
  };
  const Case cases[] = {
      {"insert up, remove up", true, true},
      {"insert up, remove down", true, false},
      {"insert down, remove up", false, true},
      {"insert down, remove down", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntTree tree;
    for (std::uint64_t i = 0; i < kCount; ++i) {
      std::uint64_t key = c.ascending_insert ? i + 1 : kCount - i;
      tree.Insert(key, ValueOf(key));
      if (i % 500 == 0) {
        ASSERT_EQ(BTreeInspector::Check(tree), "");
      }
    }
    ASSERT_EQ(BTreeInspector::Check(tree), "");
    ASSERT_EQ(tree.Size(), kCount);
    for (std::uint64_t i = 0; i < kCount; ++i) {
      std::uint64_t key = c.ascending_remove ? i + 1 : kCount - i;
      ASSERT_EQ(tree.Remove(key), ValueOf(key));
      if (i % 500 == 0) {
        ASSERT_EQ(BTreeInspector::Check(tree), "");
      }
    }
    EXPECT_EQ(tree.Size(), 0u);
    EXPECT_EQ(BTreeInspector::Check(tree), "");
  }
}

TEST(BTreeTest, EmptyTree) {
  IntTree tree;
  EXPECT_EQ(tree.Find(1), nullptr);
  EXPECT_EQ(tree.Remove(1), std::nullopt);
  EXPECT_TRUE(walk(tree).empty());
  tree.Insert(7, 70);
  EXPECT_EQ(tree.Remove(7), 70u);
  EXPECT_EQ(tree.Find(7), nullptr);
  EXPECT_EQ(tree.Size(), 0u);
  EXPECT_EQ(BTreeInspector::Check(tree), "");
}

// Keys ordered by their first member only, so an equal key can differ.
struct ByFirst {
  bool operator()(const std::pair<int, int>& a, const std::pair<int, int>& b) const {
    return a.first < b.first;
  }
};

TEST(BTreeTest, InsertReplacesValueOfEqualKeyAndRemoveReturnsStoredOne) {
  BTree<std::pair<int, int>, int, ByFirst> tree;
  for (int i = 1; i <= 100; ++i) tree.Insert({i, i}, i * 10);
  EXPECT_EQ(tree.Insert({50, -5}, 5000), 500);
  EXPECT_EQ(tree.Size(), 100u);
  ASSERT_NE(tree.Find({50, 0}), nullptr);
  EXPECT_EQ(*tree.Find({50, 0}), 5000);
  // The stored key stays as first inserted.
  std::pair<int, int> storedKey{};
  tree.Ascend([&](const std::pair<int, int>& k, int) {
    if (k.first == 50) storedKey = k;
    return true;
  });
  EXPECT_EQ(storedKey, std::make_pair(50, 50));
  EXPECT_EQ(tree.Remove({50, -1}), 5000);
  EXPECT_EQ(tree.Find({50, 0}), nullptr);
  EXPECT_EQ(tree.Size(), 99u);
  EXPECT_EQ(BTreeInspector::Check(tree), "");
}

TEST(BTreeTest, AscendStopsWhenVisitorSaysSo) {
  IntTree tree;
  for (std::uint64_t i = 1; i <= 1000; ++i) tree.Insert(i * 3, ValueOf(i * 3));
  for (int stopAfter : {1, 9, 10, 57, 999, 1000}) {
    std::vector<std::uint64_t> seen;
    bool finished = tree.Ascend([&](std::uint64_t k, std::uint64_t v) {
      EXPECT_EQ(v, ValueOf(k));
      seen.push_back(k);
      return static_cast<int>(seen.size()) < stopAfter;
    });
    EXPECT_FALSE(finished);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(stopAfter));
    for (int i = 0; i < stopAfter; ++i) EXPECT_EQ(seen[i], static_cast<std::uint64_t>(i + 1) * 3);
  }
  EXPECT_TRUE(tree.Ascend([](std::uint64_t, std::uint64_t) { return true; }));
}

TEST(BTreeTest, FreeListKeepsAtMost32NodesAndIsReused) {
  IntTree tree;
  for (std::uint64_t i = 1; i <= 3000; ++i) tree.Insert(i, ValueOf(i));
  std::size_t nodesWhenFull = BTreeInspector::TreeNodes(tree).size();
  ASSERT_GT(nodesWhenFull, 32u);
  EXPECT_TRUE(BTreeInspector::FreeNodes(tree).empty());

  std::size_t mappedWhenFull = BTreeInspector::MappedBytes(tree);
  for (std::uint64_t i = 1; i <= 3000; ++i) tree.Remove(i);
  EXPECT_EQ(tree.Size(), 0u);
  std::vector<const void*> released = BTreeInspector::FreeNodes(tree);
  EXPECT_EQ(released.size(), 32u);
  EXPECT_EQ(BTreeInspector::Check(tree), "");

  // Growing again takes the released nodes before allocating new ones.
  for (std::uint64_t i = 1; i <= 3000; ++i) tree.Insert(i, ValueOf(i));
  EXPECT_TRUE(BTreeInspector::FreeNodes(tree).empty());
  std::set<const void*> inUse = BTreeInspector::TreeNodes(tree);
  for (const void* node : released) EXPECT_TRUE(inUse.contains(node));
  EXPECT_EQ(BTreeInspector::Check(tree), "");
  // The nodes the free list could not keep went back to the arena's pool and
  // served the regrowth: no fresh memory was mapped.
  EXPECT_EQ(BTreeInspector::MappedBytes(tree), mappedWhenFull);
}

TEST(BTreeTest, LeavesHaveNoRoomForChildren) {
  // Ids and record references: a leaf in three cache lines, an inner node in
  // four.
  IntTree tree;
  EXPECT_EQ(BTreeInspector::NodeBytes(tree), std::make_pair(std::size_t{192}, std::size_t{256}));
  // An index's ids and 6-byte record addresses: a leaf in two lines.
  Index::Tree records;
  EXPECT_EQ(BTreeInspector::NodeBytes(records), std::make_pair(std::size_t{128}, std::size_t{256}));
}

TEST(BTreeTest, RemovedValuesAreReleased) {
  // Each value is a shared reference; the tree must let go of removed ones
  // and keep no copies in vacated slots or free nodes.
  BTree<int, std::shared_ptr<int>> tree;
  std::vector<std::shared_ptr<int>> values;
  for (int i = 0; i < 2000; ++i) values.push_back(std::make_shared<int>(i));
  for (int i = 0; i < 2000; ++i) tree.Insert(i, values[i]);
  for (const auto& v : values) ASSERT_EQ(v.use_count(), 2);
  for (int i = 0; i < 2000; i += 2) ASSERT_EQ(tree.Remove(i), values[i]);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(values[i].use_count(), i % 2 == 0 ? 1 : 2) << i;
  EXPECT_EQ(BTreeInspector::Check(tree), "");
}

}  // namespace
}  // namespace catalogue::ramdb
