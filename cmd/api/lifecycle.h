// Hand-over between the process's tasks: queues with room for one value that
// never block their producer, a wait for the first of two queues, and the
// delivery of SIGINT and SIGTERM into a queue.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "pkg/check/check.h"

namespace api {

// The lock and condition that the queues watched by one waiter share.
struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
};

// A queue with room for one value.
template <class T>
class Queue {
 public:
  explicit Queue(Wakeup& wakeup) : wakeup_(wakeup) {}

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Stores value when the queue is empty and wakes the waiter; drops it when
  // the queue is full. Never blocks.
  bool TryPut(T value) {
    {
      std::lock_guard lock(wakeup_.mu);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    wakeup_.cv.notify_all();
    return true;
  }

  // Takes the value if there is one.
  std::optional<T> TryTake() {
    std::lock_guard lock(wakeup_.mu);
    return std::exchange(value_, std::nullopt);
  }

 private:
  template <class A, class B>
  friend std::variant<A, B> WaitEither(Queue<A>& a, Queue<B>& b);

  Wakeup& wakeup_;
  std::optional<T> value_;  // guarded by wakeup_.mu
};

// Waits until a or b holds a value and takes it: index 0 for a, 1 for b.
// When both hold one, a's is taken. Both queues must share one Wakeup.
template <class A, class B>
std::variant<A, B> WaitEither(Queue<A>& a, Queue<B>& b) {
  CHECK(&a.wakeup_ == &b.wakeup_, "both queues must share one Wakeup");
  std::unique_lock lock(a.wakeup_.mu);
  a.wakeup_.cv.wait(lock, [&] { return a.value_.has_value() || b.value_.has_value(); });
  if (a.value_) return std::variant<A, B>(std::in_place_index<0>, *std::exchange(a.value_, {}));
  return std::variant<A, B>(std::in_place_index<1>, *std::exchange(b.value_, {}));
}

// Delivers SIGINT and SIGTERM into a queue. The constructor blocks both
// signals in the calling thread, so every thread it starts afterwards
// inherits the mask and the signals no longer end the process; a thread of
// its own then waits for them and puts each into the queue, dropping those
// that find it full. The mask is never restored. Destruction stops the
// thread.
class SignalNotifier {
 public:
  explicit SignalNotifier(Queue<int>& out);
  ~SignalNotifier();

  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

 private:
  void Loop(Queue<int>& out);

  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace api
