// A client of the change feed for end-to-end tests: opens GET /v1/events (or
// another target) over HTTP/1.1, reads the answer's head, then takes the
// chunked body apart into server-sent events as a browser's EventSource
// would (id, event and data fields; comment blocks counted, not returned).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"

namespace catalogue::e2e {

struct SseEvent {
  std::string id;
  std::string event;
  std::string data;  // the data lines joined by line feeds

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class EventStream {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // The stream of target on port once its head has arrived; null when the
  // connection or the head failed (within 5 s).
  // A receiveBuffer above 0 fixes the socket's receive buffer to about that
  // many bytes (no growth), for a client that reads slowly.
  static std::unique_ptr<EventStream> Open(int port, const std::string& target = "/v1/events",
                                           const Headers& headers = {}, int receiveBuffer = 0);

  const Response& Head() const { return head_; }

  // The next event within timeout; nothing when none came or the stream ended.
  std::optional<SseEvent> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next n events, or as many as came within timeout.
  std::vector<SseEvent> Take(std::size_t n,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the body ends (its last chunk, or the close) within timeout; the
  // events before the end are still there for Next.
  bool Ended(std::chrono::milliseconds timeout);
  // Comment blocks (keep-alives) seen so far.
  std::size_t Comments() const { return comments_; }
  // Whether the body ended with its last chunk (rather than a bare close).
  bool EndedCleanly() const { return last_chunk_; }

 private:
  EventStream() = default;
  // Reads what arrives within timeout into the decoded body; false once the
  // stream has ended and nothing more can come.
  bool Pump(std::chrono::milliseconds timeout);
  // Takes one whole event or comment block off the decoded body.
  std::optional<SseEvent> Parse();

  std::unique_ptr<Connection> conn_;
  Response head_;
  std::string raw_;         // chunked bytes not yet decoded
  std::string text_;        // decoded body
  std::size_t parsed_ = 0;  // how much of text_ has been parsed
  bool closed_ = false;
  bool last_chunk_ = false;
  std::size_t comments_ = 0;
};

}  // namespace catalogue::e2e
