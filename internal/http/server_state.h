// What the server core's parts share: the options a server is made with, and
// the state its connections share with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "internal/http/message.h"
#include "pkg/errors/errors.h"

namespace http {

// Serve's result after Shutdown.
inline const errors::Error ErrServerClosed{"http: Server closed"};
// Shutdown's result when its deadline passes before the connections close.
inline const errors::Error ErrDeadlineExceeded{"context deadline exceeded"};

// Body read failures handed to handlers in Request::bodyError: the client's
// body cannot be used, so each is an invalid argument.
inline const errors::Error ErrBodyTooLarge{"http: request body too large",
                                           errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrBodyReadTimeout{"http: timeout reading request body",
                                              errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrBodyIncomplete{
    "http: connection closed before the request body ended", errors::ErrorCode::kInvalidArgument};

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

struct Metrics;

// What connections share with the server that owns them.
struct ServerShared {
  ServerOptions options;
  Handler handler;
  Metrics* metrics = nullptr;  // what connections count, when metrics are on
  std::atomic<bool> shuttingDown{false};
  std::atomic<std::size_t> active{0};  // connections accepted and not yet closed
  std::mutex mu;
  std::condition_variable drained;  // notified when active drops to 0

  void ConnectionClosed();
};

}  // namespace http
