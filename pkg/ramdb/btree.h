// BTree: an ordered map of keys to values in a B-tree of minimum degree 5.
// Every node holds at most 9 entries and 10 children, every node but the root
// at least 4 entries, and all leaves are at one depth. Two keys are the same
// entry when neither orders before the other; the tree never holds two equal
// keys.
//
// A node keeps its keys and its values in two arrays, then its counts, and an
// inner node its children in a fourth after them. Leaves, most of the nodes,
// have no room for children at all: with 8-byte keys and values a leaf takes
// three cache lines and an inner node four; with 6-byte values (the index's
// record addresses) a leaf takes two. Leaves and inner nodes come from two
// arenas, one block size each.
//
// A batch insertion (InsertNewAll) first walks all of its keys down the tree
// together, one level at a time, prefetching the next level's nodes of every
// key before it reads any of them, so that the cache misses of the whole
// batch overlap instead of coming one after another. Then it takes the keys
// in order, with no second descent where it can: a key whose walked leaf has
// room goes straight into that leaf; a key whose leaf is full splits it under
// the parent the walk passed, when that one has room and is still the leaf's
// parent. Any other key descends from the root as InsertNew does, splitting
// full nodes on the way. A split leaves every other walked leaf the right one
// for its keys (an inner node's split moves whole subtrees), except the leaf
// that split: the later keys walked to it descend from the root.
//
// Each tree keeps up to 32 released nodes on a free list of its own and takes
// nodes for later insertions from there (the latest released node of the
// kind wanted) before allocating new ones. Nodes come from the tree's own
// BlockArenas, cache-line aligned and, in a large tree, in huge pages;
// released nodes the free list cannot keep go back to their arena's pool.
//
// Not safe for concurrent use: callers serialise every call, reads included.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "pkg/check/check.h"
#include "pkg/ramdb/arena.h"

namespace catalogue::ramdb {

struct BTreeInspector;  // defined by the tests, to check the tree's shape

template <class Key, class Value, class Less = std::less<Key>>
class BTree {
 public:
  static constexpr int kDegree = 5;
  static constexpr int kMaxItems = 2 * kDegree - 1;
  static constexpr int kMinItems = kDegree - 1;
  static constexpr int kMaxChildren = 2 * kDegree;
  static constexpr int kFreeListCapacity = 32;
  // Keys whose paths a batch insertion walks together.
  static constexpr std::size_t kWarmGroup = 128;

  BTree() = default;
  explicit BTree(Less less) : less_(std::move(less)) {}
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;
  ~BTree() {
    destroy(root_);
    for (int i = 0; i < free_count_; ++i) dispose(free_list_[i]);
  }

  std::size_t Size() const { return size_; }

  // The value stored under a key equal to `key`, or null. The pointer is
  // valid until the next change of the tree.
  const Value* Find(const Key& key) const {
    const Node* n = root_;
    for (int level = height_; n != nullptr; --level) {
      int i = n->LowerBound(key, less_);
      if (i < n->count && !less_(key, n->keys[i])) return &n->values[i];
      if (n->leaf) return nullptr;
      n = inner(n)->children[i];
      prefetch(n, level - 1 == 0);
    }
    return nullptr;
  }

  // Stores `value` under `key`; the value of an equal stored key is replaced
  // and returned (the stored key stays).
  std::optional<Value> Insert(const Key& key, Value value) {
    if (place(key, value, true) == Placed::kAdded) return std::nullopt;
    return value;
  }

  // Stores `value` under `key` unless an equal key is stored; answers whether
  // it stored. One descent does both the test and the insertion. A refused
  // insertion leaves the entries as they were, though full nodes on its path
  // may have been split as the next insertion there would have done.
  bool InsertNew(const Key& key, Value value) { return place(key, value, false) == Placed::kAdded; }

  // Stores values[i] under keys[i], in order, until a key is already stored,
  // whether before the call or earlier in `keys`; answers how many it stored,
  // a prefix of the batch. It leaves the tree holding the entries InsertNew of
  // the keys one by one up to the first refused one would (the nodes may be
  // split differently: a key whose leaf has room goes straight into it). The
  // stored values are moved from; the refused one and those after it are
  // left alone.
  std::size_t InsertNewAll(std::span<const Key> keys, std::span<Value> values) {
    CHECK(keys.size() == values.size(), "a key for every value");
    std::array<Node*, kWarmGroup> leaves;
    std::array<Node*, kWarmGroup> parents;
    for (std::size_t at = 0; at < keys.size(); at += kWarmGroup) {
      const std::size_t group = std::min(kWarmGroup, keys.size() - at);
      const bool walked = WarmPaths(keys.subspan(at, group), leaves, parents);
      for (std::size_t k = 0; k < group; ++k) {
        const std::size_t i = at + k;
        Node* leaf = walked ? leaves[k] : nullptr;
        Node* split = nullptr;
        if (leaf == nullptr) {
          if (place(keys[i], values[i], false, &split) != Placed::kAdded) return i;
        } else {
          Walked placed = IntoWalkedLeaf(parents[k], leaf, keys[i], values[i], &split);
          if (placed == Walked::kPresent) return i;
          if (placed == Walked::kNoRoom) {
            if (place(keys[i], values[i], false, &split) != Placed::kAdded) return i;
          }
        }
        // The keys after it that the walk took to the leaf that split may
        // belong to its new sibling now: they descend from the root.
        if (split == nullptr || !walked) continue;
        for (std::size_t j = k + 1; j < group; ++j) {
          if (leaves[j] == split) leaves[j] = nullptr;
        }
      }
    }
    return keys.size();
  }

  // Takes out the entry whose key equals `key` and returns its value, if any.
  std::optional<Value> Remove(const Key& key) {
    if (root_ == nullptr) return std::nullopt;
    std::optional<Value> removed = remove(root_, &key);
    if (root_->count == 0) {
      Node* old = root_;
      root_ = nullptr;
      if (!old->leaf) root_ = std::exchange(inner(old)->children[0], nullptr);
      release(old);
      --height_;
    }
    if (removed) --size_;
    return removed;
  }

  // Calls `visit(key, value)` for the entries in ascending order of key until
  // it answers false. Answers whether the walk ran to the end.
  template <class Visitor>
  bool Ascend(Visitor&& visit) const {
    return root_ == nullptr || ascend(root_, visit);
  }

  // Like Ascend, but starts after `key`: with the first entry whose key
  // orders after it. Costs a descent plus the entries visited.
  template <class Visitor>
  bool AscendAfter(const Key& key, Visitor&& visit) const {
    return root_ == nullptr || AscendAfter(root_, key, visit, less_);
  }

 private:
  friend struct BTreeInspector;

  struct Entry {
    Key key;
    Value value;
  };

  // A leaf; the entries of an inner node too, which Inner extends.
  // The keys come first and the two bytes of counts after the values, so
  // that values of an odd size (a 6-byte reference) leave no hole.
  struct alignas(64) Node {
    std::array<Key, kMaxItems> keys{};
    std::array<Value, kMaxItems> values{};
    std::uint8_t count = 0;  // entries in use; children in use: count + 1
    bool leaf = true;        // fixed when the node is made

    // The first position whose key does not order before `key`: the number
    // of keys that do, counted without branches, which for so few keys beats
    // a binary search's mispredicted jumps.
    int LowerBound(const Key& key, const Less& less) const {
      int below = 0;
      for (int j = 0; j < count; ++j) below += less(keys[j], key) ? 1 : 0;
      return below;
    }

    // The first position whose key orders after `key`.
    int UpperBound(const Key& key, const Less& less) const {
      int notAfter = 0;
      for (int j = 0; j < count; ++j) notAfter += less(key, keys[j]) ? 0 : 1;
      return notAfter;
    }

    void InsertEntry(int at, Entry e) {
      std::move_backward(keys.begin() + at, keys.begin() + count, keys.begin() + count + 1);
      std::move_backward(values.begin() + at, values.begin() + count, values.begin() + count + 1);
      keys[at] = std::move(e.key);
      values[at] = std::move(e.value);
      ++count;
    }

    Entry RemoveEntry(int at) {
      Entry out{std::move(keys[at]), std::move(values[at])};
      std::move(keys.begin() + at + 1, keys.begin() + count, keys.begin() + at);
      std::move(values.begin() + at + 1, values.begin() + count, values.begin() + at);
      --count;
      keys[count] = Key{};
      values[count] = Value{};
      return out;
    }

    // Takes the entry at `at` out of its slot, leaving the slot vacated.
    Entry TakeEntry(int at) {
      return Entry{std::exchange(keys[at], Key{}), std::exchange(values[at], Value{})};
    }

    void PutEntry(int at, Entry e) {
      keys[at] = std::move(e.key);
      values[at] = std::move(e.value);
    }

    // Swaps in `e` at `at` and returns the entry that was there.
    Entry ExchangeEntry(int at, Entry e) {
      Entry out = TakeEntry(at);
      PutEntry(at, std::move(e));
      return out;
    }
  };

  // An inner node: a node's entries and its children. The children follow
  // the values directly (in the node's tail padding), so an inner node adds
  // only their bytes.
  struct Inner : Node {
    Inner() { this->leaf = false; }

    std::array<Node*, kMaxChildren> children{};

    // Children shift with their entries: inserting the child at `at` moves
    // the children from `at` on one place right (count is already
    // incremented).
    void InsertChild(int at, Node* child) {
      std::move_backward(children.begin() + at, children.begin() + this->count,
                         children.begin() + this->count + 1);
      children[at] = child;
    }

    // Removes the child at `at` (count is already decremented).
    Node* RemoveChild(int at) {
      Node* out = children[at];
      std::move(children.begin() + at + 1, children.begin() + this->count + 2,
                children.begin() + at);
      children[this->count + 1] = nullptr;
      return out;
    }
  };

  static Inner* inner(Node* n) { return static_cast<Inner*>(n); }
  static const Inner* inner(const Node* n) { return static_cast<const Inner*>(n); }

  // The bytes of an inner node a descent reads: its entries and the line
  // after them, which holds the first children (the first eight when the
  // entries fill whole lines, as in the index's tree, whose last two
  // children, taken by few descents, are left to be read when needed).
  static constexpr std::size_t kInnerReadBytes = std::min(sizeof(Inner), sizeof(Node) + 64);

  // Asks for the node's lines a search reads at once, so that it waits for
  // memory about once per level.
  static void prefetch(const Node* n, bool leaf) {
    const char* bytes = reinterpret_cast<const char*>(n);
    std::size_t end = leaf ? sizeof(Node) : kInnerReadBytes;
    for (std::size_t at = 0; at < end; at += 64) __builtin_prefetch(bytes + at);
  }

  // Follows every key one level further down per round, from the root to the
  // leaves, prefetching each next node; each round reads the nodes the round
  // before prefetched. Answers false, recording nothing, when the root is
  // the only node; else leaves[k] is the leaf keys[k] leads to, or null when
  // the walk met the key in an inner node on the way (its insertion, from
  // the root, will meet it again and be refused); parents[k] is the inner
  // node the walk took the key through last.
  bool WarmPaths(std::span<const Key> keys, std::span<Node*> leaves, std::span<Node*> parents) {
    if (root_ == nullptr || root_->leaf) return false;
    std::fill_n(leaves.begin(), keys.size(), root_);
    for (int level = height_; level > 0; --level) {
      for (std::size_t k = 0; k < keys.size(); ++k) {
        Node* n = leaves[k];
        if (n == nullptr) continue;
        int i = n->LowerBound(keys[k], less_);
        if (i < n->count && !less_(keys[k], n->keys[i])) {
          leaves[k] = nullptr;
          continue;
        }
        parents[k] = n;
        leaves[k] = inner(n)->children[i];
        prefetch(leaves[k], level == 1);
      }
    }
    return true;
  }

  // Stores `value` under `key` in `leaf`, the leaf a walk took the key to,
  // which is still the leaf the key belongs in: straight into it when it has
  // room; else, when `parent` is still its parent and has room, after
  // splitting it there (setting *splitLeaf). Answers kNoRoom, having changed
  // nothing, when neither way fits.
  enum class Walked { kAdded, kPresent, kNoRoom };
  Walked IntoWalkedLeaf(Node* parent, Node* leaf, const Key& key, Value& value, Node** splitLeaf) {
    if (leaf->count < kMaxItems)
      return IntoLeaf(leaf, key, value) ? Walked::kAdded : Walked::kPresent;
    if (parent->count == kMaxItems) return Walked::kNoRoom;
    int i = parent->LowerBound(key, less_);
    // (The walk met no equal key here, and none can have come up since
    // without splitting this leaf; tested as a descent would, all the same.)
    if (i < parent->count && !less_(key, parent->keys[i])) return Walked::kPresent;
    // An earlier key's descent may have split the parent, moving the leaf to
    // the parent's new sibling.
    if (inner(parent)->children[i] != leaf) return Walked::kNoRoom;
    SplitChild(parent, i, splitLeaf);
    if (less_(parent->keys[i], key)) {
      ++i;
    } else if (!less_(key, parent->keys[i])) {
      return Walked::kPresent;
    }
    return IntoLeaf(inner(parent)->children[i], key, value) ? Walked::kAdded : Walked::kPresent;
  }

  // Stores `value` under `key` in `leaf`, which has room and is the leaf the
  // key belongs in, unless the leaf holds an equal key; answers whether it
  // stored.
  bool IntoLeaf(Node* leaf, const Key& key, Value& value) {
    int i = leaf->LowerBound(key, less_);
    if (i < leaf->count && !less_(key, leaf->keys[i])) return false;
    leaf->InsertEntry(i, Entry{key, std::move(value)});
    ++size_;
    return true;
  }

  // A node of the kind asked for: the latest released one of that kind on
  // the free list, or a new one.
  Node* NewNode(bool leaf) {
    for (int i = free_count_ - 1; i >= 0; --i) {
      Node* n = free_list_[i];
      if (n->leaf != leaf) continue;
      std::move(free_list_.begin() + i + 1, free_list_.begin() + free_count_,
                free_list_.begin() + i);
      free_list_[--free_count_] = nullptr;
      return n;
    }
    if (leaf) return ::new (leaf_arena_.Allocate()) Node;
    return ::new (inner_arena_.Allocate()) Inner;
  }

  // Destroys a node and gives its storage back to its arena.
  void dispose(Node* n) {
    if (n->leaf) {
      n->~Node();
      leaf_arena_.Free(n);
    } else {
      inner(n)->~Inner();
      inner_arena_.Free(n);
    }
  }

  // Returns an emptied node to the free list, or to the arena when it is full.
  void release(Node* n) {
    for (int i = 0; i < n->count; ++i) n->TakeEntry(i);
    n->count = 0;
    if (!n->leaf) inner(n)->children.fill(nullptr);
    if (free_count_ < kFreeListCapacity) {
      free_list_[free_count_++] = n;
    } else {
      dispose(n);
    }
  }

  void destroy(Node* n) {
    if (n == nullptr) return;
    if (!n->leaf) {
      for (int i = 0; i <= n->count; ++i) destroy(inner(n)->children[i]);
    }
    dispose(n);
  }

  // Splits the full child at `i` of `parent` (which has room): its middle
  // entry moves up into `parent`, its upper half into a new right sibling.
  // Sets *splitLeaf to the child when it is a leaf and splitLeaf is given.
  void SplitChild(Node* parent, int i, Node** splitLeaf = nullptr) {
    Node* left = inner(parent)->children[i];
    if (splitLeaf != nullptr && left->leaf) *splitLeaf = left;
    Node* right = NewNode(left->leaf);
    constexpr int kMiddle = kMaxItems / 2;
    for (int j = kMiddle + 1; j < kMaxItems; ++j) {
      right->PutEntry(j - kMiddle - 1, left->TakeEntry(j));
    }
    if (!left->leaf) {
      for (int j = kMiddle + 1; j <= kMaxItems; ++j) {
        inner(right)->children[j - kMiddle - 1] = inner(left)->children[j];
        inner(left)->children[j] = nullptr;
      }
    }
    right->count = kMaxItems - kMiddle - 1;
    Entry middle = left->TakeEntry(kMiddle);
    left->count = kMiddle;
    parent->InsertEntry(i, std::move(middle));
    inner(parent)->InsertChild(i + 1, right);
  }

  enum class Placed { kAdded, kReplaced, kPresent };

  // Inserts `value` under `key`, or finds an equal key and, when `replace`,
  // swaps `value` with its stored value. Sets *splitLeaf, when given, to the
  // leaf it split on the way, if any.
  Placed place(const Key& key, Value& value, bool replace, Node** splitLeaf = nullptr) {
    if (root_ == nullptr) {
      root_ = NewNode(true);
      root_->keys[0] = key;
      root_->values[0] = std::move(value);
      root_->count = 1;
      size_ = 1;
      height_ = 0;
      return Placed::kAdded;
    }
    if (root_->count == kMaxItems) {
      Node* old = root_;
      root_ = NewNode(false);
      inner(root_)->children[0] = old;
      SplitChild(root_, 0, splitLeaf);
      ++height_;
    }
    Placed placed = InsertNonFull(root_, key, value, replace, splitLeaf);
    if (placed == Placed::kAdded) ++size_;
    return placed;
  }

  // Inserts into the subtree of `n`, which is not full, splitting full
  // children on the way down so that a split never has to climb back.
  Placed InsertNonFull(Node* n, const Key& key, Value& value, bool replace, Node** splitLeaf) {
    auto found = [&](int i) {
      if (!replace) return Placed::kPresent;
      std::swap(n->values[i], value);
      return Placed::kReplaced;
    };
    for (int level = height_;; --level) {
      int i = n->LowerBound(key, less_);
      if (i < n->count && !less_(key, n->keys[i])) return found(i);
      if (n->leaf) {
        n->InsertEntry(i, Entry{key, std::move(value)});
        return Placed::kAdded;
      }
      if (inner(n)->children[i]->count == kMaxItems) {
        SplitChild(n, i, splitLeaf);
        if (less_(n->keys[i], key)) {
          ++i;
        } else if (!less_(key, n->keys[i])) {
          return found(i);
        }
      }
      n = inner(n)->children[i];
      prefetch(n, level - 1 == 0);
    }
  }

  // Removes the entry whose key equals `*key` from the subtree of `n`, or its
  // largest entry when `key` is null. Every node it descends into is first
  // given more than the minimum of entries, so that the removal never leaves
  // one short. Answers the removed value; the removed key is not needed.
  std::optional<Value> remove(Node* n, const Key* key) {
    std::optional<Entry> removed = RemoveFrom(n, key);
    if (!removed) return std::nullopt;
    return std::move(removed->value);
  }

  std::optional<Entry> RemoveFrom(Node* n, const Key* key) {
    while (true) {
      int i = n->count;
      bool found = false;
      if (key != nullptr) {
        i = n->LowerBound(*key, less_);
        found = i < n->count && !less_(*key, n->keys[i]);
      }
      if (n->leaf) {
        if (found) return n->RemoveEntry(i);
        if (key == nullptr && n->count > 0) return n->RemoveEntry(n->count - 1);
        return std::nullopt;
      }
      if (inner(n)->children[i]->count <= kMinItems) {
        GrowChild(n, i);
        continue;  // entries may have moved; search this node again
      }
      if (found) {
        // Replace the entry with its predecessor, the largest entry of the
        // subtree to its left.
        std::optional<Entry> predecessor = RemoveFrom(inner(n)->children[i], nullptr);
        return n->ExchangeEntry(i, std::move(*predecessor));
      }
      n = inner(n)->children[i];
      prefetch(n, true);
    }
  }

  // Gives the child at `i` of `n` one more entry than the minimum: borrows
  // one from a sibling that can spare it, or else merges it with a sibling.
  void GrowChild(Node* n, int i) {
    if (i > 0 && inner(n)->children[i - 1]->count > kMinItems) {
      RotateRight(n, i - 1);
    } else if (i < n->count && inner(n)->children[i + 1]->count > kMinItems) {
      RotateLeft(n, i);
    } else {
      merge(n, i < n->count ? i : i - 1);
    }
  }

  // Moves the separator at `i` down into the right child and the left
  // child's last entry up in its place.
  void RotateRight(Node* n, int i) {
    Node* left = inner(n)->children[i];
    Node* right = inner(n)->children[i + 1];
    right->InsertEntry(0, n->ExchangeEntry(i, left->RemoveEntry(left->count - 1)));
    if (!left->leaf) {
      inner(right)->InsertChild(0, inner(left)->RemoveChild(left->count + 1));
    }
  }

  // Moves the separator at `i` down into the left child and the right
  // child's first entry up in its place.
  void RotateLeft(Node* n, int i) {
    Node* left = inner(n)->children[i];
    Node* right = inner(n)->children[i + 1];
    left->InsertEntry(left->count, n->ExchangeEntry(i, right->RemoveEntry(0)));
    if (!right->leaf) {
      inner(left)->children[left->count] = inner(right)->RemoveChild(0);
    }
  }

  // Joins the children at `i` and `i + 1` and the separator between them
  // into the child at `i`, and releases the emptied right child.
  void merge(Node* n, int i) {
    Node* left = inner(n)->children[i];
    Node* right = inner(n)->children[i + 1];
    left->PutEntry(left->count, n->RemoveEntry(i));
    inner(n)->RemoveChild(i + 1);
    int base = left->count + 1;
    for (int j = 0; j < right->count; ++j) left->PutEntry(base + j, right->TakeEntry(j));
    if (!left->leaf) {
      for (int j = 0; j <= right->count; ++j) {
        inner(left)->children[base + j] = inner(right)->children[j];
        inner(right)->children[j] = nullptr;
      }
    }
    left->count = static_cast<std::uint8_t>(base + right->count);
    release(right);
  }

  template <class Visitor>
  static bool ascend(const Node* n, Visitor& visit) {
    for (int i = 0; i < n->count; ++i) {
      if (!n->leaf && !ascend(inner(n)->children[i], visit)) return false;
      if (!visit(n->keys[i], n->values[i])) return false;
    }
    return n->leaf || ascend(inner(n)->children[n->count], visit);
  }

  template <class Visitor>
  static bool AscendAfter(const Node* n, const Key& key, Visitor& visit, const Less& less) {
    int i = n->UpperBound(key, less);
    // Child i holds the entries between keys[i-1] and keys[i], some of which
    // may order after `key`; the children right of it are wholly after.
    if (!n->leaf && !AscendAfter(inner(n)->children[i], key, visit, less)) return false;
    for (int j = i; j < n->count; ++j) {
      if (!visit(n->keys[j], n->values[j])) return false;
      if (!n->leaf && !ascend(inner(n)->children[j + 1], visit)) return false;
    }
    return true;
  }

  BlockArena leaf_arena_{sizeof(Node), alignof(Node)};
  BlockArena inner_arena_{sizeof(Inner), alignof(Inner)};
  [[no_unique_address]] Less less_{};
  Node* root_ = nullptr;
  int height_ = 0;  // levels below the root; a leaf root has height 0
  std::size_t size_ = 0;
  int free_count_ = 0;
  std::array<Node*, kFreeListCapacity> free_list_{};
};

}  // namespace catalogue::ramdb
