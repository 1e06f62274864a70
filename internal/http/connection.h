// One client connection of the server core: reads requests, awaits the
// handler, writes the answers it returns, and enforces the timeouts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/http/message.h"
#include "internal/http/request_parser.h"
#include "internal/http/server_state.h"

namespace catalogue::http {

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

  // Closes the connection when it is waiting for a request, and ends the
  // streamed answer it is sending, if any. On its thread.
  void CloseForShutdown();

 private:
  class ChunkWriter;
  class BodyStream;
  enum class Phase { Idle, Busy, Streaming };
  using Parser = RequestParser;

  boost::asio::awaitable<void> Run(std::shared_ptr<Connection> self);
  // Cancels the pending operation when the current deadline passes.
  boost::asio::awaitable<void> Watchdog(std::shared_ptr<Connection> self);
  // Reads and answers one request; false when the connection is to close.
  boost::asio::awaitable<bool> ServeOne(bool first);

  // Waits for the first bytes of the next request. False when the
  // connection is to close instead.
  boost::asio::awaitable<bool> AwaitRequest(bool first);
  // Parses the header section from what is buffered, without reading:
  // need_more when it is not all there (Parse reads the rest).
  boost::system::error_code ParseBufferedHeader(Parser& parser);
  // Answers a header section that failed with ec as the server does itself
  // (400, 414, 431), or not at all for a timeout, reset or early close. Over
  // the limit, 414 when the request line did not end within it, else 431,
  // however the request was split across reads.
  boost::asio::awaitable<void> RefuseHeader(const Parser& parser, boost::system::error_code ec);
  // Whether the header section is one the server serves; fills the request's
  // start-line parts when it is.
  bool CheckHeader(Parser& parser);
  // Readies req_ for the handler once the header section is checked, and
  // hands the body over unread when the server streams it. False when the
  // connection cannot be kept alive after the answer.
  bool BeginRest(Parser& parser);
  // Moves the body the parser read into req_ (none when reading it failed).
  void TakeBody(Parser& parser);
  // What the connection does once an answer (or its head) is out.
  enum class AfterAnswer { kKeepAlive, kLinger, kClose, kStream };
  // Awaits the handler into res_ and writes its answer; says whether the
  // connection goes on, lingers before it closes, closes at once (also when
  // the handler threw: the connection closes unanswered), or streams the
  // body.
  boost::asio::awaitable<AfterAnswer> Respond(bool keep_alive);
  // Runs the answer's body producer until it returns or the stream is ended
  // from outside (the peer goes away, shutdown begins), then ends the body.
  boost::asio::awaitable<AfterAnswer> Stream();
  // Reads and drops what the peer sends while a body streams; returns when
  // the peer has closed, or failed, or the read was cancelled.
  boost::asio::awaitable<void> WatchPeer();
  // Writes one piece of a streamed body within the write timeout; false
  // when it did not go out whole.
  boost::asio::awaitable<bool> WritePiece(std::span<const boost::asio::const_buffer> buffers);

  // Parses the header, or once it is done the body, reading as needed.
  boost::asio::awaitable<boost::system::error_code> Parse(Parser& parser);
  // Checks the declared body length against the limit and the body memory
  // (taking the whole of it), and readies the parser for the body.
  errors::Status BeginBody(Parser& parser);
  // Parses the body from what is buffered, without reading: need_more when
  // it is not all there (Parse reads the rest).
  boost::system::error_code ParseBufferedBody(Parser& parser);
  // What a body read that ended with ec means for the handler.
  errors::Status BodyStatus(const boost::system::error_code& ec) const;
  // Whether the client waits for "100 Continue" before it sends its body.
  bool WaitsForContinue(const Parser& parser) const;
  // Sends "100 Continue" when the client waits for it before its body.
  boost::asio::awaitable<errors::Status> SendContinue(Parser& parser);
  // Hands the body to the handler unread (ServerShared::streams_body).
  void StreamBody(Parser& parser);
  // Answers a request the server refuses itself, e.g. "400 Bad Request", and
  // closes.
  boost::asio::awaitable<void> WriteRefusal(int status);
  // Ends sending, drains input for a moment, and lets Run() close.
  boost::asio::awaitable<void> LingerClose();

  // Frees the request's body (a small one's memory stays with the thread for
  // the next body: KeepSpareBody) and gives its memory lease back.
  void ReleaseBody();
  void SerializeHead(bool keep_alive, bool streamed);
  void SetDeadline(Clock::time_point deadline);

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
  // While a body streams: cancelled when shutdown ends the stream.
  boost::asio::steady_timer stream_end_;
  bool stream_ended_ = false;   // shutdown has ended the stream
  bool stream_broken_ = false;  // a piece was not written whole: no last chunk

  std::string remote_addr_;
  std::string peer_ip_;
  boost::beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::string target_;                       // the request target as the parser read it
  std::unique_ptr<BodyStream> body_stream_;  // the body of req_ when streamed
  Request req_;
  BodyMemory::Lease lease_;      // the body bytes held for req_
  bool memory_refused_ = false;  // the lease could not grow while the body was read
  Response res_;
  std::string head_;  // serialized status line and header fields
};

}  // namespace catalogue::http
