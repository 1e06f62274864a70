// The request, response and handler types shared by the HTTP server, the
// router, the request pipeline and the route handlers.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace http {

namespace bhttp = boost::beast::http;

// One request, read whole (headers and body) before any handler runs.
struct Request {
  std::string method;     // method token exactly as sent, e.g. "GET"
  std::string target;     // request target exactly as sent (path and query)
  std::string path;       // the path the router matches on
  std::string host;       // the absolute-form target's authority, else the Host header
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  bhttp::fields header;   // request headers, names case-blind
  std::string body;       // the whole body; empty when bodyError is set
  std::optional<errors::Error> bodyError;  // why reading the body failed, if it did
  // "ip:port" of the peer ("[ip6]:port"); the client-address stage may replace it.
  std::string remoteAddr;
  std::string peerIP;     // the peer's address alone, never replaced
  std::string requestID;  // set by the request-id stage
  bool tls = false;       // never true: the server speaks plain HTTP
  std::string routePath;  // set by the router: what a sub-router matches (empty at the root)
};

// Where a handler writes its answer. The server buffers the whole answer and
// sends it after the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after WriteHeader are ignored by the server.
  virtual bhttp::fields& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; writes status 200 first when no status was written.
  virtual void Write(std::string_view data) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A pipeline stage: wraps the next handler.
using Stage = std::function<Handler(Handler next)>;

}  // namespace http
