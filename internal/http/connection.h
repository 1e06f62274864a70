// One client connection of the server core: reads requests, runs the handler,
// writes the buffered answers, and enforces the timeouts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/handler.h"
#include "internal/http/server.h"

namespace http {

// The ResponseWriter handlers get: buffers status, headers and body.
class BufferedResponse final : public ResponseWriter {
 public:
  // After WriteHeader this returns a scratch set the server ignores.
  bhttp::fields& Header() override { return wroteHeader_ ? ignored_ : header_; }
  // Codes 100-199 are not sent (the answer is buffered, so there is nothing
  // to say ahead of it) and do not count as the status; codes outside
  // 100-999 are a programming error (std::invalid_argument).
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  void Reset();
  int Status() const { return status_; }  // 200 when nothing was written
  const bhttp::fields& Headers() const { return header_; }
  const std::string& Body() const { return body_; }

 private:
  bhttp::fields header_;
  bhttp::fields ignored_;
  std::string body_;
  int status_ = 200;
  bool wroteHeader_ = false;
};

// Formats t as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HTTPDate(std::time_t t);

// The connections of one worker thread, touched only on that thread.
class Connection;
using ConnectionList = std::list<Connection*>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using tcp = boost::asio::ip::tcp;
  using Clock = std::chrono::steady_clock;

  // Serves socket on its executor until the connection closes. The caller has
  // counted the connection in shared.active; it is uncounted when it closes.
  static void Start(tcp::socket socket, ServerShared& shared, ConnectionList& list);

  Connection(tcp::socket socket, ServerShared& shared, ConnectionList& list);
  ~Connection();

  // Closes the connection when it is waiting for a request. On its thread.
  void CloseIfIdle();

 private:
  enum class Phase { Idle, Busy };
  using Parser = bhttp::request_parser<bhttp::string_body>;

  boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);
  // Cancels the pending operation when the current deadline passes.
  boost::asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);
  // Reads and answers one request; false when the connection is to close.
  boost::asio::awaitable<bool> serveOne(bool first);
  // Parses the header, or once it is done the body, reading as needed.
  boost::asio::awaitable<boost::system::error_code> parse(Parser& parser);
  // Reads the rest of the body, after sending "100 Continue" when the client
  // waits for it.
  boost::asio::awaitable<errors::Status> readBody(Parser& parser);
  boost::asio::awaitable<bool> writeAnswer(bool head);
  // Answers a request the server refuses itself, e.g. "400 Bad Request", and
  // closes.
  boost::asio::awaitable<void> writeRefusal(int status, std::string_view reason);
  // Ends sending, drains input for a moment, and lets run() close.
  boost::asio::awaitable<void> lingerClose();

  // Method, target, routing path and host into req_. False when the target
  // is malformed.
  bool takeStartLine(Parser& parser);
  // Header fields, body and connection data into req_.
  void takeRest(Parser& parser);
  // False when the handler threw; the connection then closes unanswered.
  bool callHandler();
  void serializeHead(bool keepAlive);
  void setDeadline(Clock::time_point deadline);

  tcp::socket socket_;
  ServerShared& shared_;
  ConnectionList& list_;
  ConnectionList::iterator self_;
  boost::asio::steady_timer timer_;
  Clock::time_point accepted_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool expired_ = false;  // the deadline passed and the pending operation was cancelled
  bool closing_ = false;  // closed by shutdown while idle
  bool done_ = false;
  Phase phase_ = Phase::Idle;

  std::string remoteAddr_;
  std::string peerIP_;
  boost::beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  Request req_;
  BufferedResponse res_;
  std::string head_;  // serialized status line and header fields
};

}  // namespace http
