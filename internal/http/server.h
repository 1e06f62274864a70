// The HTTP/1.1 server core: one listening socket, a pool of threads each
// running its own io_context, one coroutine per connection.
//
// Accepted connections are spread round-robin over the pool. Each request is
// read whole (headers and body) before the handler is awaited; the answer it
// returns is sent with Date and Content-Length, or, for a streamed answer
// (Response::stream), with its body produced over time. A failure reading the
// body is handed to the handler in Request::body_error. Requests that
// SetBodyStreaming picks get their body unread instead (Request::body_stream).
// Keep-alive, HTTP/1.0, pipelining, chunked bodies and "Expect: 100-continue"
// are supported; malformed requests get 400 and oversized header sections 431,
// both with "Connection: close".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "internal/http/connection.h"
#include "internal/http/server_state.h"
#include "pkg/errors/errors.h"
#include "pkg/workers/pool.h"

namespace catalogue::http {

class HTTPServer {
 public:
  // Serves on workers' threads when given (options.threads is then not
  // read), else on a pool of its own that Listen starts.
  explicit HTTPServer(ServerOptions options = {}, std::shared_ptr<workers::Pool> workers = nullptr);
  // Serve must have returned. A pool of its own is stopped and connections
  // still open are dropped; on a pool it was given, connections still open
  // are asked to close and awaited.
  ~HTTPServer();

  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The request handler; set before Serve.
  void SetHandler(Handler handler);

  // Which requests get their body unread, as Request::body_stream, limited to
  // options.streamed_body_limit instead of body_limit; set before Serve, or
  // never (every body is then read whole).
  void SetBodyStreaming(BodyStreaming streams) { shared_.streams_body = std::move(streams); }

  // What connections report to (it must outlive the server); set before
  // Serve, or never.
  void SetObserver(ServerObserver* observer) { shared_.observer = observer; }

  // Binds and listens on port on all interfaces (IPv6 dual-stack, IPv4 when
  // IPv6 is unavailable) and starts the thread pool. Port 0 picks a free port.
  errors::Status Listen(std::int64_t port);

  // Accepts connections until Shutdown, then succeeds; fails when accepting
  // fails for good, or at once when not listening (ErrServerClosed once
  // Shutdown has begun). Blocks; the listener is closed when it returns.
  errors::Status Serve();

  // Listen, then Serve.
  errors::Status ListenAndServe(std::int64_t port);

  // Closes the listener, closes idle connections, ends streamed answers, and
  // waits until requests in progress have been answered and their
  // connections closed. Fails with ErrDeadlineExceeded when deadline passes
  // first; connections still busy then finish on their own. May be called
  // from any thread.
  errors::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // An executor of the pool, for work that must run on a server thread;
  // nothing before Listen has made the pool.
  std::optional<boost::asio::any_io_executor> Executor();

  // Runs fn once on each thread of the pool and waits until all have, or
  // until timeout has passed.
  void RunOnEachThread(const std::function<void()>& fn, std::chrono::milliseconds timeout);

  // The bound port once listening, else 0.
  int Port() const { return port_.load(); }

  const ServerOptions& Options() const { return shared_.options; }

 private:
  struct Listener;

  void CloseListener();  // with mu_ held
  void CloseIdle();      // with mu_ held: idle connections and streams
  void Attach(std::shared_ptr<workers::Pool> workers);

  ServerShared shared_;
  std::mutex mu_;  // guards listener_, serving_ and workers_ across Listen, Serve and Shutdown
  bool serving_ = false;
  bool owns_workers_ = false;
  std::atomic<int> port_{0};
  std::shared_ptr<workers::Pool> workers_;
  // One per worker, touched only on its thread. Shared with the closures
  // posted to the workers, which may run after this server is gone when the
  // pool outlives it. An own pool is destroyed first in the destructor.
  std::shared_ptr<std::vector<ConnectionList>> connections_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace catalogue::http
