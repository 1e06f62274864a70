// The request and response values, and the handler and stage types, shared by
// the server core, the router, the request pipeline and the route handlers.
//
// A handler is an awaitable function of the request that returns the answer,
// the shape of Boost.Beast's example servers: the server writes what it
// returns. A stage wraps the next handler and sees its answer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/http/header_fields.h"
#include "pkg/errors/errors.h"

namespace catalogue::http {

namespace bhttp = boost::beast::http;

// Header fields that go out with every answer of a route table (the
// fixed-header stage puts them on each Response), made once and shared by all
// requests. The answer's own fields of the same name replace them.
class HeaderSet {
 public:
  struct Field {
    bhttp::field code;  // bhttp::field::unknown when the table does not know the name
    std::string name;
    std::string value;
  };

  explicit HeaderSet(std::vector<std::pair<std::string, std::string>> fields);

  const std::vector<Field>& Fields() const { return fields_; }
  // "Name: value\r\n" for every field, in order.
  std::string_view Serialized() const { return serialized_; }

 private:
  std::vector<Field> fields_;
  std::string serialized_;
};

// The body of a request that the server hands to its handler unread
// (HTTPServer::SetBodyStreaming), for bodies too large to hold: the handler
// reads it a piece at a time, so memory stays that of one piece. On the
// connection's thread only, valid while the handler runs.
class BodyReader {
 public:
  // The next piece of the body (at most about 64 KiB; valid until the next
  // call), or an empty view once the body has ended. Each piece must arrive
  // within the server's read timeout. A failure (ErrBodyIncomplete,
  // ErrBodyReadTimeout, ErrBodyTooLarge past the streaming limit, or a
  // malformed chunk) is returned by this call and every later one.
  virtual boost::asio::awaitable<errors::Result<std::string_view>> Read() = 0;

 protected:
  ~BodyReader() = default;
};

// One request, read whole (headers and body) before any handler runs, unless
// its body is streamed (body_stream).
struct Request {
  using Clock = std::chrono::steady_clock;

  std::string method;  // method token exactly as sent, e.g. "GET"
  std::string target;  // request target exactly as sent
  // The target's path and query: the target itself in origin form, the part
  // after the authority in absolute form.
  std::string path_and_query;
  std::string raw_path;   // the path as sent, still percent-encoded
  std::string path;       // the path the router matches on
  std::string host;       // the absolute-form target's authority, else the Host header
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderFields header;    // request headers, names case-blind
  std::string body;       // the whole body; empty when body_error is set
  std::optional<errors::Error> body_error;  // why reading the body failed, if it did
  // Set instead of body for a request whose body the server streams: the
  // body, unread. A body not read to its end closes the connection after
  // the answer.
  BodyReader* body_stream = nullptr;
  Clock::time_point received;  // when the header section was complete
  // "ip:port" of the peer ("[ip6]:port"); the client-address stage may replace it.
  std::string remote_addr;
  std::string peer_ip;     // the peer's address alone, never replaced
  std::string request_id;  // set by the request-id stage
  // The request log's line while the request is served (request_log.h).
  // The connection hands every request in one Request, so the line's room
  // is allocated once per connection, not once per request.
  std::string log_line;
  bool tls = false;  // never true: the server speaks plain HTTP

  // Set by the router: the pattern of the route that matched (empty when
  // none did) and the raw, still encoded, texts of its {name} segments.
  std::string_view route;
  std::vector<std::pair<std::string_view, std::string_view>> path_params;

  // The raw text of the route's segment {name}, or empty.
  std::string_view PathParam(std::string_view name) const;
};

// What a streamed body is written through: the server gives it to the
// producer of a streamed answer, and it is valid while the producer runs.
// On the connection's thread only.
class StreamWriter {
 public:
  // Sends data (when not empty) as the next piece of the body and waits until
  // it is written. False once the stream is over: the peer went away, the
  // write took longer than the server's write timeout, or the server is
  // shutting down; the producer should then return.
  virtual boost::asio::awaitable<bool> Write(std::string_view data) = 0;
  // Sends the pieces, in order, as one piece of the body (each may be empty),
  // without copying them; they must stay valid until the await completes.
  // False as for Write.
  virtual boost::asio::awaitable<bool> Write(std::span<const std::string_view> pieces) = 0;

 protected:
  ~StreamWriter() = default;
};

// Produces a streamed body over time through the writer; the body ends when
// it returns. It runs after the answer's head is written, outside the
// server's read, idle and write deadlines (each Write has the write timeout
// of its own). When the stream ends from outside (the peer went away, or
// shutdown began), every Asio operation it awaits is cancelled, so it must
// wait only through Asio operations and return once Write says false. What
// it throws ends the connection without the body's last piece.
using StreamProducer = std::function<boost::asio::awaitable<void>(StreamWriter&)>;

// The answer a handler returns.
struct Response {
  int status = 0;       // 0 when the handler set none: the server answers 200
  HeaderFields header;  // the answer's own fields
  std::string body;
  // Fields that go out unless the answer's own fields name them; set by the
  // fixed-header stage, which owns the set for the life of its route table.
  const HeaderSet* preset = nullptr;
  // When set, the body is produced over time instead of taken from body
  // (which must then be empty): HTTP/1.1 clients get it in chunks, HTTP/1.0
  // clients up to the close. A streamed answer is the last on its
  // connection, does not count as a request in flight once its head is
  // written, and ends when the server's shutdown begins. The request log and
  // the stages see the answer when the handler returns, before its body.
  StreamProducer stream = nullptr;

  // The status as the request log records it: the one set, else 200 when
  // there is a body, else 0 (nothing was written).
  int RecordedStatus() const;
  // The status that goes out on the wire.
  int SentStatus() const { return status != 0 ? status : 200; }
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// A stage that does not wait itself: `before` changes the request on its
// way in, `after` the answer on its way out (either may be empty). The
// executor is the one the request runs on. Neither may throw. When
// `recover` is set, an exception out of what the filter wraps (the later
// stages, the router, the handler) is caught, and recover, called inside
// the catch (so `throw;` rethrows it), gives the answer instead.
struct Filter {
  std::function<void(Request&)> before;
  std::function<void(Request&, Response&, const boost::asio::any_io_executor&)> after;
  std::function<Response(Request&)> recover;
};

// A pipeline stage: wraps the next handler. Either a general one, a function
// of the next handler that returns the wrapping handler, or a Filter. A run of
// filters next to each other in a chain (ChainStages) costs one coroutine
// frame per request for the whole run instead of one per stage; a filter
// that recovers ends its run, so what it catches is exactly what it wraps.
class Stage {
 public:
  Stage() = default;
  template <class F>
  requires std::is_invocable_r_v<Handler, F, Handler> Stage(F wrap)
      : wrap_(std::move(wrap)) {}  // NOLINT: a wrapping function is a stage
  Stage(Filter filter) : filter_(std::move(filter)), is_filter_(true) {}  // NOLINT: so is a filter

  // The handler that runs this stage around next.
  Handler operator()(Handler next) const;

  // The filter, or null for a general stage.
  const Filter* AsFilter() const { return is_filter_ ? &filter_ : nullptr; }

  friend bool operator==(const Stage& s, std::nullptr_t) { return !s.is_filter_ && !s.wrap_; }

 private:
  std::function<Handler(Handler next)> wrap_;
  Filter filter_;
  bool is_filter_ = false;
};

// The stages around inner as one handler: the first stage runs first. A run
// of consecutive filters runs in one coroutine: the befores in order, then
// inner, then the afters in the reverse order, as the same stages nested one
// in another would.
Handler ChainStages(const std::vector<Stage>& stages, Handler inner);

}  // namespace catalogue::http
