#include "cmd/api/stored_count.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace catalogue::api {

struct StoredCount::State {
  std::mutex mu;
  std::condition_variable finished;  // notified when a count ends
  bool running = false;              // guarded by mu
  std::uint64_t ended = 0;           // counts ended; guarded by mu
  std::optional<std::size_t> value;  // the last that succeeded; guarded by mu
  Clock::time_point at;              // when it was made; guarded by mu
};

StoredCount::StoredCount(Start start, Clock::duration wait)
    : start_(std::move(start)), wait_(wait), state_(std::make_shared<State>()) {}

std::optional<double> StoredCount::Value() {
  std::unique_lock lock(state_->mu);
  const std::uint64_t before = state_->ended;
  if (!state_->running) {
    state_->running = true;
    lock.unlock();
    start_([state = state_](errors::Result<std::size_t> n) {
      std::lock_guard done(state->mu);
      state->running = false;
      ++state->ended;
      if (n) {
        state->value = *n;
        state->at = Clock::now();
      }
      state->finished.notify_all();
    });
    lock.lock();
  }
  state_->finished.wait_for(lock, wait_, [&] { return state_->ended != before; });
  if (!state_->value) return std::nullopt;
  return static_cast<double>(*state_->value);
}

std::optional<double> StoredCount::Age() const {
  std::lock_guard lock(state_->mu);
  if (!state_->value) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - state_->at).count();
}

}  // namespace catalogue::api
