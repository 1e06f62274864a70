// BTree: an ordered set of items in a B-tree of minimum degree 5. Every node
// holds at most 9 items and 10 children, every node but the root at least 4
// items, and all leaves are at one depth. Two items are the same entry when
// neither orders before the other; the tree never holds two equal items.
//
// Each tree keeps up to 32 released nodes on a free list of its own and takes
// nodes for later insertions from there before allocating new ones.
//
// Not safe for concurrent use: callers serialise every call, reads included.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace ramdb {

struct BTreeInspector;  // defined by the tests, to check the tree's shape

template <class Item, class Order = std::less<Item>>
class BTree {
 public:
  static constexpr int kDegree = 5;
  static constexpr int kMaxItems = 2 * kDegree - 1;
  static constexpr int kMinItems = kDegree - 1;
  static constexpr int kMaxChildren = 2 * kDegree;
  static constexpr int kFreeListCapacity = 32;

  BTree() = default;
  explicit BTree(Order order) : less_(std::move(order)) {}
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;
  ~BTree() {
    destroy(root_);
    for (int i = 0; i < freeCount_; ++i) delete freeList_[i];
  }

  std::size_t Size() const { return size_; }

  // The stored item equal to `probe`, or null. The pointer is valid until the
  // next change of the tree.
  const Item* Find(const Item& probe) const {
    const Node* n = root_;
    while (n != nullptr) {
      int i = n->lowerBound(probe, less_);
      if (i < n->count && !less_(probe, n->items[i])) return &n->items[i];
      if (n->leaf) return nullptr;
      n = n->children[i];
      prefetch(n);
    }
    return nullptr;
  }

  // Adds `item`; an equal stored item is replaced and returned.
  std::optional<Item> Insert(Item item) {
    if (root_ == nullptr) {
      root_ = newNode(true);
      root_->items[0] = std::move(item);
      root_->count = 1;
      size_ = 1;
      return std::nullopt;
    }
    if (root_->count == kMaxItems) {
      Node* old = root_;
      root_ = newNode(false);
      root_->children[0] = old;
      splitChild(root_, 0);
    }
    std::optional<Item> replaced = insertNonFull(root_, std::move(item));
    if (!replaced) ++size_;
    return replaced;
  }

  // Takes out and returns the stored item equal to `probe`, if any.
  std::optional<Item> Remove(const Item& probe) {
    if (root_ == nullptr) return std::nullopt;
    std::optional<Item> removed = remove(root_, &probe);
    if (root_->count == 0) {
      Node* old = root_;
      root_ = old->leaf ? nullptr : old->children[0];
      old->children[0] = nullptr;
      release(old);
    }
    if (removed) --size_;
    return removed;
  }

  // Calls `visit(item)` for the items in ascending order until it answers
  // false. Answers whether the walk ran to the end.
  template <class Visitor>
  bool Ascend(Visitor&& visit) const {
    return root_ == nullptr || ascend(root_, visit);
  }

 private:
  friend struct BTreeInspector;

  struct Node {
    std::uint8_t count = 0;  // items in use; children in use: count + 1
    bool leaf = true;
    std::array<Item, kMaxItems> items{};
    std::array<Node*, kMaxChildren> children{};

    // The first position whose item does not order before `probe`: the
    // number of items that do, counted without branches, which for so few
    // items beats a binary search's mispredicted jumps.
    int lowerBound(const Item& probe, const Order& less) const {
      int below = 0;
      for (int j = 0; j < count; ++j) below += less(items[j], probe) ? 1 : 0;
      return below;
    }

    void insertItem(int at, Item item) {
      std::move_backward(items.begin() + at, items.begin() + count, items.begin() + count + 1);
      items[at] = std::move(item);
      ++count;
    }

    Item removeItem(int at) {
      Item out = std::move(items[at]);
      std::move(items.begin() + at + 1, items.begin() + count, items.begin() + at);
      --count;
      items[count] = Item{};
      return out;
    }

    // Children shift with their items: inserting the child at `at` moves the
    // children from `at` on one place right (count is already incremented).
    void insertChild(int at, Node* child) {
      std::move_backward(children.begin() + at, children.begin() + count,
                         children.begin() + count + 1);
      children[at] = child;
    }

    // Removes the child at `at` (count is already decremented).
    Node* removeChild(int at) {
      Node* out = children[at];
      std::move(children.begin() + at + 1, children.begin() + count + 2, children.begin() + at);
      children[count + 1] = nullptr;
      return out;
    }
  };

  // Asks for all of a node's cache lines at once, so that a search waits for
  // memory about once per level instead of once per line it touches.
  static void prefetch(const Node* n) {
    const char* bytes = reinterpret_cast<const char*>(n);
    for (std::size_t at = 0; at < sizeof(Node); at += 64) __builtin_prefetch(bytes + at);
  }

  Node* newNode(bool leaf) {
    Node* n = freeCount_ > 0 ? freeList_[--freeCount_] : new Node;
    n->leaf = leaf;
    return n;
  }

  // Returns an emptied node to the free list, or to the heap when it is full.
  void release(Node* n) {
    for (int i = 0; i < n->count; ++i) n->items[i] = Item{};
    n->count = 0;
    n->children.fill(nullptr);
    if (freeCount_ < kFreeListCapacity) {
      freeList_[freeCount_++] = n;
    } else {
      delete n;
    }
  }

  static void destroy(Node* n) {
    if (n == nullptr) return;
    if (!n->leaf) {
      for (int i = 0; i <= n->count; ++i) destroy(n->children[i]);
    }
    delete n;
  }

  // Splits the full child at `i` of `parent` (which has room): its middle
  // item moves up into `parent`, its upper half into a new right sibling.
  void splitChild(Node* parent, int i) {
    Node* left = parent->children[i];
    Node* right = newNode(left->leaf);
    constexpr int kMiddle = kMaxItems / 2;
    for (int j = kMiddle + 1; j < kMaxItems; ++j) {
      right->items[j - kMiddle - 1] = std::move(left->items[j]);
      left->items[j] = Item{};
    }
    if (!left->leaf) {
      for (int j = kMiddle + 1; j <= kMaxItems; ++j) {
        right->children[j - kMiddle - 1] = left->children[j];
        left->children[j] = nullptr;
      }
    }
    right->count = kMaxItems - kMiddle - 1;
    Item middle = std::move(left->items[kMiddle]);
    left->items[kMiddle] = Item{};
    left->count = kMiddle;
    parent->insertItem(i, std::move(middle));
    parent->insertChild(i + 1, right);
  }

  // Inserts into the subtree of `n`, which is not full, splitting full
  // children on the way down so that a split never has to climb back.
  std::optional<Item> insertNonFull(Node* n, Item item) {
    while (true) {
      int i = n->lowerBound(item, less_);
      if (i < n->count && !less_(item, n->items[i])) {
        return std::exchange(n->items[i], std::move(item));
      }
      if (n->leaf) {
        n->insertItem(i, std::move(item));
        return std::nullopt;
      }
      if (n->children[i]->count == kMaxItems) {
        splitChild(n, i);
        if (less_(n->items[i], item)) {
          ++i;
        } else if (!less_(item, n->items[i])) {
          return std::exchange(n->items[i], std::move(item));
        }
      }
      n = n->children[i];
      prefetch(n);
    }
  }

  // Removes the item equal to `*probe` from the subtree of `n`, or its largest
  // item when `probe` is null. Every node it descends into is first given more
  // than the minimum of items, so that the removal never leaves one short.
  std::optional<Item> remove(Node* n, const Item* probe) {
    while (true) {
      int i = n->count;
      bool found = false;
      if (probe != nullptr) {
        i = n->lowerBound(*probe, less_);
        found = i < n->count && !less_(*probe, n->items[i]);
      }
      if (n->leaf) {
        if (found) return n->removeItem(i);
        if (probe == nullptr && n->count > 0) return n->removeItem(n->count - 1);
        return std::nullopt;
      }
      if (n->children[i]->count <= kMinItems) {
        growChild(n, i);
        continue;  // items may have moved; search this node again
      }
      if (found) {
        // Replace the item with its predecessor, the largest item of the
        // subtree to its left.
        std::optional<Item> predecessor = remove(n->children[i], nullptr);
        return std::exchange(n->items[i], std::move(*predecessor));
      }
      n = n->children[i];
      prefetch(n);
    }
  }

  // Gives the child at `i` of `n` one more item than the minimum: borrows one
  // from a sibling that can spare it, or else merges it with a sibling.
  void growChild(Node* n, int i) {
    if (i > 0 && n->children[i - 1]->count > kMinItems) {
      rotateRight(n, i - 1);
    } else if (i < n->count && n->children[i + 1]->count > kMinItems) {
      rotateLeft(n, i);
    } else {
      merge(n, i < n->count ? i : i - 1);
    }
  }

  // Moves the separator at `i` down into the right child and the left child's
  // last item up in its place.
  void rotateRight(Node* n, int i) {
    Node* left = n->children[i];
    Node* right = n->children[i + 1];
    right->insertItem(0, std::exchange(n->items[i], left->removeItem(left->count - 1)));
    if (!left->leaf) {
      right->insertChild(0, left->removeChild(left->count + 1));
    }
  }

  // Moves the separator at `i` down into the left child and the right child's
  // first item up in its place.
  void rotateLeft(Node* n, int i) {
    Node* left = n->children[i];
    Node* right = n->children[i + 1];
    left->insertItem(left->count, std::exchange(n->items[i], right->removeItem(0)));
    if (!right->leaf) {
      left->children[left->count] = right->removeChild(0);
    }
  }

  // Joins the children at `i` and `i + 1` and the separator between them into
  // the child at `i`, and releases the emptied right child.
  void merge(Node* n, int i) {
    Node* left = n->children[i];
    Node* right = n->children[i + 1];
    left->items[left->count] = n->removeItem(i);
    n->removeChild(i + 1);
    int base = left->count + 1;
    for (int j = 0; j < right->count; ++j) left->items[base + j] = std::move(right->items[j]);
    if (!left->leaf) {
      for (int j = 0; j <= right->count; ++j) {
        left->children[base + j] = right->children[j];
        right->children[j] = nullptr;
      }
    }
    left->count = static_cast<std::uint8_t>(base + right->count);
    release(right);
  }

  template <class Visitor>
  static bool ascend(const Node* n, Visitor& visit) {
    for (int i = 0; i < n->count; ++i) {
      if (!n->leaf && !ascend(n->children[i], visit)) return false;
      if (!visit(n->items[i])) return false;
    }
    return n->leaf || ascend(n->children[n->count], visit);
  }

  [[no_unique_address]] Order less_{};
  Node* root_ = nullptr;
  std::size_t size_ = 0;
  int freeCount_ = 0;
  std::array<Node*, kFreeListCapacity> freeList_{};
};

}  // namespace ramdb
