/*
 * Runs one thread per io_context and shuts them down together; a work guard, made before the
 * thread starts, keeps run() from returning while its context is idle.
 */
#include "pkg/workers/pool.h"

#include <sched.h>

#include <algorithm>
#include <exception>

namespace catalogue::workers {

int AffinityCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

errors::Result<std::unique_ptr<Pool>> NewPool(int threads) {
  const int n = threads > 0 ? threads : AffinityCPUs();
  std::unique_ptr<Pool> pool(new Pool());
  try {
    for (int i = 0; i < n; ++i) {
      auto w = std::make_unique<Pool::Worker>();
      w->thread = std::thread([ioc = &w->ioc] { ioc->run(); });
      pool->contexts_.push_back(&w->ioc);
      pool->workers_.push_back(std::move(w));
    }
  } catch (const std::exception& e) {
    // Out of descriptors or threads; the destructor stops those started.
    return errors::Fail(errors::Error(e.what()));
  }
  return pool;
}

Pool::~Pool() {
  Stop();
  workers_.clear();
}

void Pool::Stop() {
  for (auto& w : workers_) {
    w->work.reset();
    w->ioc.stop();
  }
  // Joins begin only once every context is told to stop, so the threads wind down side by side.
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace catalogue::workers
