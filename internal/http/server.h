// The HTTP/1.1 server core: one listening socket, a pool of threads each
// running its own io_context, one coroutine per connection.
//
// Accepted connections are spread round-robin over the pool. Each request is
// read whole (headers and body) before the handler runs; the handler's answer
// is buffered and sent after it returns, with Date and Content-Length. A
// failure reading the body is handed to the handler in Request::bodyError.
// Keep-alive, HTTP/1.0, pipelining, chunked bodies and "Expect: 100-continue"
// are supported; malformed requests get 400 and oversized header sections 431,
// both with "Connection: close".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/http/handler.h"
#include "pkg/errors/errors.h"

namespace http {

// Serve's result after Shutdown.
inline const errors::Error ErrServerClosed{"http: Server closed"};
// Shutdown's result when its deadline passes before the connections close.
inline const errors::Error ErrDeadlineExceeded{"context deadline exceeded"};

// Body read failures handed to handlers in Request::bodyError.
inline const errors::Error ErrBodyTooLarge{"http: request body too large"};
inline const errors::Error ErrBodyReadTimeout{"http: timeout reading request body"};
inline const errors::Error ErrBodyIncomplete{
    "http: connection closed before the request body ended"};

struct ServerOptions {
  using Duration = std::chrono::steady_clock::duration;
  // The whole request must arrive within readTimeout of the start of reading it.
  Duration readTimeout = std::chrono::seconds(60);
  // The answer must be written within writeTimeout of the end of the request headers.
  Duration writeTimeout = std::chrono::seconds(60);
  // A keep-alive connection waiting for its next request is closed after idleTimeout.
  Duration idleTimeout = std::chrono::seconds(60);
  // After the last answer on a connection, unread input is drained this long
  // before closing, so the peer can read the answer instead of a reset.
  Duration lingerTimeout = std::chrono::milliseconds(500);
  std::size_t headerLimit = 64 * 1024;  // request line and header fields, in bytes
  std::uint64_t bodyLimit = 16u << 20;  // request body, in bytes
  int threads = 0;                      // 0: one per CPU in the process's affinity mask
};

// The number of CPUs in the process's affinity mask (at least 1).
int AffinityCPUs();

// What connections share with the server that owns them.
struct ServerShared {
  ServerOptions options;
  Handler handler;
  std::atomic<bool> shuttingDown{false};
  std::atomic<std::size_t> active{0};  // connections accepted and not yet closed
  std::mutex mu;
  std::condition_variable drained;  // notified when active drops to 0

  void ConnectionClosed();
};

class HTTPServer {
 public:
  explicit HTTPServer(ServerOptions options = {});
  // Serve must have returned. Stops the pool; connections still open are dropped.
  ~HTTPServer();

  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The request handler; set before Serve.
  void SetHandler(Handler handler);

  // Binds and listens on port on all interfaces (IPv6 dual-stack, IPv4 when
  // IPv6 is unavailable) and starts the thread pool. Port 0 picks a free port.
  errors::Status Listen(std::int64_t port);

  // Accepts connections until Shutdown (ErrServerClosed) or until accepting
  // fails for good. Blocks; the listener is closed when it returns.
  errors::Error Serve();

  errors::Error ListenAndServe(std::int64_t port);

  // Closes the listener, closes idle connections, and waits until requests in
  // progress have been answered and their connections closed. Fails with
  // ErrDeadlineExceeded when deadline passes first; connections still busy then
  // finish on their own. May be called from any thread.
  errors::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port once listening, else 0.
  int Port() const { return port_.load(); }

  const ServerOptions& Options() const { return shared_.options; }

 private:
  struct Worker;
  struct Listener;

  void closeListener();  // with mu_ held

  ServerShared shared_;
  std::mutex mu_;  // guards listener_ and serving_ across Listen, Serve and Shutdown
  bool serving_ = false;
  std::atomic<int> port_{0};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace http
