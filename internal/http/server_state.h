// What the server core's parts share: the options a server is made with, and
// the state its connections share with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/http/body_memory.h"
#include "internal/http/message.h"
#include "pkg/errors/errors.h"

namespace catalogue::http {

// Listen's and Serve's error once Shutdown has begun.
inline const errors::Error ErrServerClosed{"http: Server closed"};
// Shutdown's result when its deadline passes before the connections close.
inline const errors::Error ErrDeadlineExceeded{"context deadline exceeded"};

// Body read failures handed to handlers in Request::body_error: the client's
// body cannot be used, so each is an invalid argument.
inline const errors::Error ErrBodyTooLarge{"http: request body too large",
                                           errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrBodyReadTimeout{"http: timeout reading request body",
                                              errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrBodyIncomplete{
    "http: connection closed before the request body ended", errors::ErrorCode::kInvalidArgument};
// A body left unread because the bodies in memory are at the server's bound
// (ServerOptions::body_memory): unavailable, and the client may send it again
// later (the answer carries Retry-After).
inline const errors::Error ErrBodyMemory{"http: request bodies in memory are at the server's bound",
                                         errors::ErrorCode::kUnavailable};
// The seconds a refusal for want of body memory asks the client to wait.
inline constexpr std::string_view kBodyMemoryRetryAfter = "1";

// An answer the server gives itself, before any handler: a status and a
// plain-text body.
struct Refusal {
  int status = 0;
  std::string body;
};

struct ServerOptions {
  using Duration = std::chrono::steady_clock::duration;
  // The whole request must arrive within read_timeout of the start of reading it.
  Duration read_timeout = std::chrono::seconds(60);
  // The answer must be written within write_timeout of the end of the request headers.
  Duration write_timeout = std::chrono::seconds(60);
  // A keep-alive connection waiting for its next request is closed after idle_timeout.
  Duration idle_timeout = std::chrono::seconds(60);
  // After the last answer on a connection, unread input is drained this long
  // before closing, so the peer can read the answer instead of a reset.
  Duration linger_timeout = std::chrono::milliseconds(500);
  std::size_t header_limit = 64 * 1024;  // request line and header fields, in bytes
  std::uint64_t body_limit = 16u << 20;  // request body, in bytes
  // The body bytes all connections hold at once (BodyMemory); 0: no bound.
  std::uint64_t body_memory = 0;
  int threads = 0;  // 0: one per CPU in the process's affinity mask
  // The plain-text answer to a request the server refuses itself, by the
  // refusal's status (400, 414 or 431); unset: that status with the body
  // "<status> <reason phrase>".
  std::function<Refusal(int status)> refusal = nullptr;
  // The limit of a streamed body (Request::body_stream), in bytes.
  std::uint64_t streamed_body_limit = std::uint64_t{64} << 30;
};

// Whether a request's body is handed to the handler unread, by its method,
// path and header fields (HTTPServer::SetBodyStreaming).
using BodyStreaming =
    std::function<bool(std::string_view method, std::string_view path, const HeaderFields&)>;

// What the server core reports while it serves, for the metrics of whoever
// runs it. Called on the server's threads, concurrently and on the request
// path: an implementation must be thread-safe, cheap and must not throw.
class ServerObserver {
 public:
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;
  // A request's header section is in; the request is in flight until
  // RequestEnded.
  virtual void RequestStarted() = 0;
  // The request's body is read: bytes long (0 when reading it failed).
  virtual void BodyRead(std::size_t bytes) = 0;
  // Its answer is written or abandoned; for a streamed answer, once its head
  // is written.
  virtual void RequestEnded() = 0;

 protected:
  ~ServerObserver() = default;
};

// What connections share with the server that owns them.
struct ServerShared {
  ServerOptions options;
  Handler handler;
  BodyStreaming streams_body = nullptr;  // unset: every body is read whole
  ServerObserver* observer = nullptr;    // told what connections do, when set
  BodyMemory body_memory;                // bounded by options.body_memory
  std::atomic<bool> shutting_down{false};
  std::atomic<std::size_t> active{0};  // connections accepted and not yet closed
  std::mutex mu;
  std::condition_variable drained;  // notified when active drops to 0

  void ConnectionClosed();
};

}  // namespace catalogue::http
