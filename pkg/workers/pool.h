// Pool: the server's threads, each running an io_context of its own.
// The HTTP server spreads its connections over them, and other components
// that serve requests (the Redis store's connections) run on the same
// threads, so a request's calls stay on its thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"

namespace catalogue::workers {

class Pool {
 public:
  // Stops the threads and destroys the contexts with whatever still waits on
  // them.
  ~Pool();

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One io_context per thread, in a fixed order; valid for the pool's life.
  std::span<boost::asio::io_context* const> Contexts() const { return contexts_; }
  std::size_t Size() const { return contexts_.size(); }

 private:
  friend errors::Result<std::unique_ptr<Pool>> NewPool(int threads);

  struct Worker {
    boost::asio::io_context ioc{1};
    // Makes the context set up its descriptor-backed reactor now: were that
    // left to the first connection, running out of descriptors at that
    // moment would throw from the accept loop instead of being an accept
    // error.
    boost::asio::steady_timer reactor{ioc};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(ioc);
    std::thread thread;
  };

  Pool() = default;
  void Stop();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<boost::asio::io_context*> contexts_;
};

// The number of CPUs in the process's affinity mask (at least 1).
int AffinityCPUs();

// A pool of `threads` running threads (0: AffinityCPUs()). Fails when the
// threads or their descriptors cannot be had.
errors::Result<std::unique_ptr<Pool>> NewPool(int threads);

}  // namespace catalogue::workers
