#include "pkg/ramdb/btree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ramdb {

// Checks the shape of a tree from the inside.
struct BTreeInspector {
  // Describes the first broken rule of the tree, or answers "" when the node
  // sizes, leaf depths, order, size count, vacated slots and free list are as
  // they must be.
  template <class Item, class Order>
  static std::string Check(const BTree<Item, Order>& tree) {
    using Tree = BTree<Item, Order>;
    std::string fault;
    std::vector<Item> walked;
    int leafDepth = -1;
    if (tree.root_ != nullptr) {
      if (tree.root_->count == 0) return "empty root";
      checkNode<Tree>(tree.root_, true, 0, leafDepth, walked, fault);
    }
    if (!fault.empty()) return fault;
    for (std::size_t i = 1; i < walked.size(); ++i) {
      if (!tree.less_(walked[i - 1], walked[i])) return "items out of order";
    }
    if (walked.size() != tree.Size()) return "size count differs from the items held";
    if (tree.freeCount_ < 0 || tree.freeCount_ > Tree::kFreeListCapacity) {
      return "free list over capacity";
    }
    for (int i = 0; i < tree.freeCount_; ++i) {
      const auto* n = tree.freeList_[i];
      if (n->count != 0) return "free node holds items";
      for (const Item& item : n->items) {
        if (!(item == Item{})) return "free node keeps an item";
      }
      for (const auto* child : n->children) {
        if (child != nullptr) return "free node keeps a child";
      }
    }
    return "";
  }

  template <class Item, class Order>
  static std::vector<const void*> FreeNodes(const BTree<Item, Order>& tree) {
    return std::vector<const void*>(tree.freeList_.begin(),
                                    tree.freeList_.begin() + tree.freeCount_);
  }

  template <class Item, class Order>
  static std::set<const void*> TreeNodes(const BTree<Item, Order>& tree) {
    std::set<const void*> nodes;
    if (tree.root_ != nullptr) collect(tree.root_, nodes);
    return nodes;
  }

 private:
  template <class Tree, class Node, class Item>
  static void checkNode(const Node* n, bool root, int depth, int& leafDepth,
                        std::vector<Item>& walked, std::string& fault) {
    if (!fault.empty()) return;
    if (n->count > Tree::kMaxItems) fault = "node over 9 items";
    if (!root && n->count < Tree::kMinItems) fault = "non-root node under 4 items";
    for (int i = n->count; i < Tree::kMaxItems; ++i) {
      if (!(n->items[i] == Item{})) fault = "vacated slot keeps an item";
    }
    for (int i = 0; i < Tree::kMaxChildren; ++i) {
      bool inUse = !n->leaf && i <= n->count;
      if ((n->children[i] != nullptr) != inUse) fault = "child pointers do not match the items";
    }
    if (!fault.empty()) return;
    if (n->leaf) {
      if (leafDepth == -1) leafDepth = depth;
      if (leafDepth != depth) fault = "leaves at different depths";
      walked.insert(walked.end(), n->items.begin(), n->items.begin() + n->count);
      return;
    }
    for (int i = 0; i <= n->count; ++i) {
      checkNode<Tree>(n->children[i], false, depth + 1, leafDepth, walked, fault);
      if (i < n->count) walked.push_back(n->items[i]);
    }
  }

  template <class Node>
  static void collect(const Node* n, std::set<const void*>& nodes) {
    nodes.insert(n);
    if (n->leaf) return;
    for (int i = 0; i <= n->count; ++i) collect(n->children[i], nodes);
  }
};

namespace {

using IntTree = BTree<std::uint64_t>;

std::vector<std::uint64_t> walk(const IntTree& tree) {
  std::vector<std::uint64_t> out;
  tree.Ascend([&](std::uint64_t v) {
    out.push_back(v);
    return true;
  });
  return out;
}

// One stretch of a random run: how many operations, and the chance in
// percent of each kind (the rest are finds).
struct Phase {
  const char* name;
  int operations;
  int insertPercent;
  int removePercent;
};

// Runs the phases against a tree and a std::set side by side, comparing
// every answer, and checks the whole tree after each phase.
void runAgainstSet(std::uint64_t seed, std::uint64_t keyRange, const std::vector<Phase>& phases) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> keys(1, keyRange);
  std::uniform_int_distribution<int> percent(0, 99);
  IntTree tree;
  std::set<std::uint64_t> model;
  for (const Phase& phase : phases) {
    SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + ", phase " + phase.name);
    for (int op = 0; op < phase.operations; ++op) {
      std::uint64_t key = keys(rng);
      int roll = percent(rng);
      if (roll < phase.insertPercent) {
        bool fresh = model.insert(key).second;
        std::optional<std::uint64_t> replaced = tree.Insert(key);
        ASSERT_EQ(replaced.has_value(), !fresh) << "insert " << key;
      } else if (roll < phase.insertPercent + phase.removePercent) {
        bool held = model.erase(key) == 1;
        std::optional<std::uint64_t> removed = tree.Remove(key);
        ASSERT_EQ(removed, held ? std::optional<std::uint64_t>(key) : std::nullopt)
            << "remove " << key;
      } else {
        const std::uint64_t* found = tree.Find(key);
        ASSERT_EQ(found != nullptr, model.contains(key)) << "find " << key;
        if (found != nullptr) {
          ASSERT_EQ(*found, key);
        }
      }
      ASSERT_EQ(tree.Size(), model.size());
    }
    ASSERT_EQ(BTreeInspector::Check(tree), "");
    ASSERT_EQ(walk(tree), std::vector<std::uint64_t>(model.begin(), model.end()));
  }
}

TEST(BTreeTest, RandomOperationsMatchStdSet) {
  const std::vector<Phase> phases = {
      {"grow", 60000, 75, 10},   {"churn", 60000, 40, 40},  {"mostly finds", 30000, 10, 10},
      {"shrink", 60000, 10, 75}, {"regrow", 40000, 80, 10}, {"drain", 120000, 0, 90},
  };
  // A narrow key range makes repeats and misses common; a wide one grows a
  // deep tree.
  runAgainstSet(1, 3000, phases);
  runAgainstSet(2, 40000, phases);
  runAgainstSet(3, 1u << 30, phases);
}

TEST(BTreeTest, SequentialPatterns) {
  constexpr std::uint64_t kCount = 5000;
  struct Case {
    const char* name;
    bool ascendingInsert;
    bool ascendingRemove;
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
      tree.Insert(c.ascendingInsert ? i + 1 : kCount - i);
      if (i % 500 == 0) {
        ASSERT_EQ(BTreeInspector::Check(tree), "");
      }
    }
    ASSERT_EQ(BTreeInspector::Check(tree), "");
    ASSERT_EQ(tree.Size(), kCount);
    for (std::uint64_t i = 0; i < kCount; ++i) {
      std::uint64_t key = c.ascendingRemove ? i + 1 : kCount - i;
      ASSERT_EQ(tree.Remove(key), key);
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
  tree.Insert(7);
  EXPECT_EQ(tree.Remove(7), 7u);
  EXPECT_EQ(tree.Find(7), nullptr);
  EXPECT_EQ(tree.Size(), 0u);
  EXPECT_EQ(BTreeInspector::Check(tree), "");
}

// Pairs ordered by their first member only, so an equal entry can carry
// another payload.
struct ByFirst {
  bool operator()(const std::pair<int, int>& a, const std::pair<int, int>& b) const {
    return a.first < b.first;
  }
};

TEST(BTreeTest, InsertReplacesEqualEntryAndRemoveReturnsStoredOne) {
  BTree<std::pair<int, int>, ByFirst> tree;
  for (int i = 1; i <= 100; ++i) tree.Insert({i, i});
  EXPECT_EQ(tree.Insert({50, 500}), std::make_pair(50, 50));
  EXPECT_EQ(tree.Size(), 100u);
  ASSERT_NE(tree.Find({50, 0}), nullptr);
  EXPECT_EQ(tree.Find({50, 0})->second, 500);
  EXPECT_EQ(tree.Remove({50, -1}), std::make_pair(50, 500));
  EXPECT_EQ(tree.Find({50, 0}), nullptr);
  EXPECT_EQ(tree.Size(), 99u);
  EXPECT_EQ(BTreeInspector::Check(tree), "");
}

TEST(BTreeTest, AscendStopsWhenVisitorSaysSo) {
  IntTree tree;
  for (std::uint64_t i = 1; i <= 1000; ++i) tree.Insert(i * 3);
  for (int stopAfter : {1, 9, 10, 57, 999, 1000}) {
    std::vector<std::uint64_t> seen;
    bool finished = tree.Ascend([&](std::uint64_t v) {
      seen.push_back(v);
      return static_cast<int>(seen.size()) < stopAfter;
    });
    EXPECT_FALSE(finished);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(stopAfter));
    for (int i = 0; i < stopAfter; ++i) EXPECT_EQ(seen[i], static_cast<std::uint64_t>(i + 1) * 3);
  }
  EXPECT_TRUE(tree.Ascend([](std::uint64_t) { return true; }));
}

TEST(BTreeTest, FreeListKeepsAtMost32NodesAndIsReused) {
  IntTree tree;
  for (std::uint64_t i = 1; i <= 3000; ++i) tree.Insert(i);
  std::size_t nodesWhenFull = BTreeInspector::TreeNodes(tree).size();
  ASSERT_GT(nodesWhenFull, 32u);
  EXPECT_TRUE(BTreeInspector::FreeNodes(tree).empty());

  for (std::uint64_t i = 1; i <= 3000; ++i) tree.Remove(i);
  EXPECT_EQ(tree.Size(), 0u);
  std::vector<const void*> released = BTreeInspector::FreeNodes(tree);
  EXPECT_EQ(released.size(), 32u);
  EXPECT_EQ(BTreeInspector::Check(tree), "");

  // Growing again takes the released nodes before allocating new ones.
  for (std::uint64_t i = 1; i <= 3000; ++i) tree.Insert(i);
  EXPECT_TRUE(BTreeInspector::FreeNodes(tree).empty());
  std::set<const void*> inUse = BTreeInspector::TreeNodes(tree);
  for (const void* node : released) EXPECT_TRUE(inUse.contains(node));
  EXPECT_EQ(BTreeInspector::Check(tree), "");
}

TEST(BTreeTest, RemovedItemsAreReleased) {
  // Each item is a shared reference; the tree must let go of removed ones and
  // keep no copies in vacated slots or free nodes.
  struct RefLess {
    bool operator()(const std::shared_ptr<int>& a, const std::shared_ptr<int>& b) const {
      return *a < *b;
    }
  };
  BTree<std::shared_ptr<int>, RefLess> tree;
  std::vector<std::shared_ptr<int>> items;
  for (int i = 0; i < 2000; ++i) items.push_back(std::make_shared<int>(i));
  for (const auto& item : items) tree.Insert(item);
  for (const auto& item : items) ASSERT_EQ(item.use_count(), 2);
  for (int i = 0; i < 2000; i += 2) tree.Remove(items[i]);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(items[i].use_count(), i % 2 == 0 ? 1 : 2) << i;
  EXPECT_EQ(BTreeInspector::Check(tree), "");
}

}  // namespace
}  // namespace ramdb
