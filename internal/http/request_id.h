// The request-id stage: every request gets an id, the client's
// "X-Request-Id" or one generated from a per-process prefix and a counter.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/http/message.h"

namespace catalogue::http {

// Twelve bytes from a random source.
using RandomBytes = std::function<std::array<unsigned char, 12>()>;

// Twelve bytes from the system's cryptographic random source.
std::array<unsigned char, 12> SystemRandomBytes();

// Standard base64 (with padding) of the bytes.
std::string Base64(std::string_view bytes);

// "host/xxxxxxxxxx": the host name ("localhost" when empty) and the first ten
// characters of the base64 text of 12 random bytes with every "+" and "/"
// removed; drawn again while fewer than ten characters remain.
std::string MakeRequestIDPrefix(std::string_view host, const RandomBytes& random);

// The system's host name, or "localhost" when it is empty or unreadable.
std::string HostName();

// Generated request ids: "<prefix>-<counter>", the counter zero-padded to six
// digits and counting from 1. Safe for concurrent use.
class RequestIDs {
 public:
  explicit RequestIDs(std::string prefix) : prefix_(std::move(prefix)) {}

  RequestIDs(const RequestIDs&) = delete;
  RequestIDs& operator=(const RequestIDs&) = delete;

  const std::string& Prefix() const { return prefix_; }
  std::string Next();
  // Puts the next id in out, in the room out already has: no allocation
  // once out has held an id.
  void AssignNext(std::string& out);

 private:
  const std::string prefix_;
  std::atomic<std::uint64_t> counter_{0};
};

// The process-wide generator, made on first use from the host name and the
// system's random source.
RequestIDs& ProcessRequestIDs();

// Sets Request::request_id to the "X-Request-Id" header when it is not empty
// (verbatim), otherwise to ids.Next(). The id is not echoed in the response.
// A filter: it waits for nothing.
Stage RequestIDStage(RequestIDs& ids);

}  // namespace catalogue::http
