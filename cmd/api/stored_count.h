// StoredCount: the number of stored items as the metrics show it
// (produce_items_stored and produce_items_stored_age_seconds), read so that
// a scrape never waits on the store.
//
// Each Value() starts a count of the store unless one is already running and
// waits for it at most `wait`; it then shows the last count that succeeded,
// whatever became of this one. So a store that answers at once (memory, a
// healthy Redis) is shown fresh at every scrape, and a stalled or
// unreachable store leaves the last known value, whose age keeps growing,
// and a scrape that answers within `wait`. Until a first count succeeds
// there is no value (the families have no sample).
//
// Thread safety: Value and Age may be called from any threads; the count's
// completion may run on any thread, also after the StoredCount is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/errors/errors.h"

namespace catalogue::api {

class StoredCount {
 public:
  using Clock = std::chrono::steady_clock;
  // What a count reports its result to, once, from any thread.
  using Done = std::function<void(errors::Result<std::size_t>)>;
  // Starts one count of the store that reports to done; it may call done
  // before it returns.
  using Start = std::function<void(Done done)>;

  StoredCount(Start start, Clock::duration wait);

  // The last count that succeeded, after starting a new one (unless one is
  // running) and waiting for the running one at most `wait`.
  std::optional<double> Value();
  // The seconds since the count that Value shows was made.
  std::optional<double> Age() const;

 private:
  struct State;
  Start start_;
  Clock::duration wait_;
  std::shared_ptr<State> state_;
};

}  // namespace catalogue::api
