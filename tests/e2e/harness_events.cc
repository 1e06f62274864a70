/*
 * Decodes a live HTTP answer in two stages, each with its own buffer. Pump appends socket bytes to
 * raw_ and moves the payload of complete chunks to text_; Parse then cuts blocks ending in a blank
 * line off text_. Next alternates the two until an event comes out. Ended calls Pump alone, so
 * events decoded on the way wait in text_ for a later Next.
 */
#include "tests/e2e/harness_events.h"

#include <sys/socket.h>

#include <cstdlib>

namespace catalogue::e2e {

using Clock = std::chrono::steady_clock;

std::unique_ptr<EventStream> EventStream::Open(int port, const std::string& target,
                                               const Headers& headers, int receiveBuffer) {
  std::unique_ptr<EventStream> s(new EventStream());
  s->conn_ = Connection::Open(port);
  if (!s->conn_) return nullptr;
  // Set before the request goes out, so the size is in force before any of the body can arrive.
  if (receiveBuffer > 0 && setsockopt(s->conn_->Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                                      sizeof receiveBuffer) != 0) {
    return nullptr;
  }
  std::string raw = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  raw += "\r\n";
  if (!s->conn_->Send(raw)) return nullptr;
  // Read as the answer to a HEAD request, so it does not wait for a body that may stay open; Pump
  // takes the body. The status is not checked here: callers look at Head.
  std::optional<Response> head = s->conn_->Read(std::chrono::seconds(5), /*headRequest=*/true);
  if (!head) return nullptr;
  s->head_ = std::move(*head);
  return s;
}

bool EventStream::Pump(std::chrono::milliseconds timeout) {
  if (closed_ || last_chunk_) return false;
  std::string more = conn_->ReadRaw(timeout);
  if (conn_->AtEnd()) closed_ = true;
  raw_ += more;
  std::size_t at = 0;  // erased once at the end: the body may be many megabytes
  for (;;) {
    const std::size_t line = raw_.find("\r\n", at);
    if (line == std::string::npos) break;
    const std::size_t size = std::strtoull(raw_.c_str() + at, nullptr, 16);
    if (size == 0) {
      last_chunk_ = true;
      at = raw_.size();
      break;
    }
    // A chunk is taken only once its closing CRLF is here: "5\r\nhello\r\n" has line at 1 and
    // needs 1 + 2 + 5 + 2 = 10 bytes. Otherwise it stays in raw_ for the next call.
    if (raw_.size() < line + 2 + size + 2) break;
    text_.append(raw_, line + 2, size);
    at = line + 2 + size + 2;
  }
  raw_.erase(0, at);
  return !(closed_ || last_chunk_);
}

std::optional<SseEvent> EventStream::Parse() {
  for (;;) {
    const std::size_t end = text_.find("\n\n", parsed_);
    if (end == std::string::npos) {
      text_.erase(0, parsed_);
      parsed_ = 0;
      return std::nullopt;
    }
    // Keeps the first of the two line feeds, so each line in the block ends in one and the search
    // for eol always succeeds.
    const std::string_view block = std::string_view(text_).substr(parsed_, end + 1 - parsed_);
    parsed_ = end + 2;
    SseEvent e;
    bool hasData = false;
    bool field = false;
    std::size_t at = 0;
    while (at < block.size()) {
      const std::size_t eol = block.find('\n', at);
      const std::string_view line = block.substr(at, eol - at);
      at = eol + 1;
      if (line.starts_with(":")) continue;
      field = true;
      const std::size_t colon = line.find(':');
      const std::string_view name = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
      if (value.starts_with(" ")) value.remove_prefix(1);
      if (name == "id") e.id = value;
      if (name == "event") e.event = value;
      if (name == "data") {
        if (hasData) e.data += '\n';
        e.data += value;
        hasData = true;
      }
    }
    if (field) return e;
    ++comments_;
  }
}

std::optional<SseEvent> EventStream::Next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (std::optional<SseEvent> e = Parse()) return e;
    if (Clock::now() >= deadline) return std::nullopt;
    // The Pump that reports the end may also have decoded the last events, so Parse gets one more
    // turn.
    if (!Pump(std::chrono::milliseconds(20)) && raw_.empty()) {
      return Parse();
    }
  }
}

std::vector<SseEvent> EventStream::Take(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<SseEvent> out;
  while (out.size() < n) {
    // All n events share one deadline; each Next gets only what is left of it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    std::optional<SseEvent> e = Next(left);
    if (!e) break;
    out.push_back(std::move(*e));
  }
  return out;
}

bool EventStream::Ended(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!Pump(std::chrono::milliseconds(20))) return true;
  }
  return closed_ || last_chunk_;
}

}  // namespace catalogue::e2e
