// Ref: a shared reference to an immutable object that keeps its own reference
// count (an intrusive count), so that the object and its count are one
// allocation and a reference is one pointer. The count is atomic: references
// to one object may be copied and dropped on any threads at once.
//
// A type T opts in with a member `RefCount refs_` that Ref may reach (befriend
// Ref<T>) and a `static void Destroy(const T*) noexcept` that frees an object
// whose last reference went. A new object starts with a count of one, which
// Ref<T>::Adopt takes over.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace catalogue::ramdb {

class RefCount {
 public:
  RefCount() = default;
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;

  void Add() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // Answers whether that was the last reference. The release/acquire pair
  // makes every reader's use happen before the object is destroyed.
  bool Drop() const noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  std::uint32_t Load() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::uint32_t> count_{1};
};

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT: converts like a null pointer
  Ref(const Ref& other) noexcept : object_(other.object_) {
    if (object_ != nullptr) object_->refs_.Add();
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { reset(); }

  // Takes over the first reference of a newly made object.
  static Ref Adopt(const T* fresh) noexcept {
    Ref r;
    r.object_ = fresh;
    return r;
  }

  // Gives up this reference without dropping its count: the caller now owns
  // that count and hands it back with Adopt. Leaves this reference null.
  [[nodiscard]] const T* Release() noexcept { return std::exchange(object_, nullptr); }

  void reset() noexcept {
    if (object_ != nullptr && object_->refs_.Drop()) T::Destroy(object_);
    object_ = nullptr;
  }

  const T* get() const noexcept { return object_; }
  const T& operator*() const noexcept { return *object_; }
  const T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // References to the object, this one included; 0 for a null reference.
  long use_count() const noexcept { return object_ == nullptr ? 0 : object_->refs_.Load(); }

  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.object_ == b.object_; }
  friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.object_ == nullptr; }

 private:
  const T* object_ = nullptr;
};

}  // namespace catalogue::ramdb
