// The router: one route table, built at start, from (method, path pattern)
// to handler, behind a chain of stages.
//
// A route wrapper (WrapRoutes) wraps each handler as it is routed, knowing
// its method, so a rule for some methods (the write token) covers every
// route of those methods, however late it is added.
//
// A pattern is a path whose segments are literal, or "{name}" to match any one
// non-empty segment; the handler finds the segment's raw (still encoded) text
// with Request::PathParam. Paths compare byte for byte with the request's
// routing path (see RoutingPath); a literal pattern wins over one with
// parameters, and patterns with parameters are tried in the order they were
// added. No trailing slash is added, removed or redirected.
//
// Nine methods are known; any other answers 405 whatever the path. A path
// with a route but nothing for the method answers 405 with an empty body and
// no Allow header; a path without a route answers 404 with
// "404 page not found\n" as plain text. A route table may give other answers
// for these two cases (Fallbacks). A strict router (RouterOptions) answers as
// RFC 9110 asks instead: HEAD goes to the GET route where there is no HEAD
// route, every 405 carries Allow with the route's methods, and a path without
// a route answers 404 whatever the method.
//
// The table is built before serving and only read afterwards, so Serve may
// run on many threads at once. Misuse while building (a stage after the first
// route, a pattern not starting with "/", an unknown method, a missing
// handler) is a programming error and fails a CHECK.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/http/message.h"

namespace catalogue::http {

// The nine methods the router knows, in this order.
inline constexpr std::array<std::string_view, 9> kMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

// Index of method in kMethods, or -1 when it is not one of the nine.
int MethodIndex(std::string_view method);

// The body of the router's 404 answer.
inline constexpr std::string_view kNotFoundBody = "404 page not found\n";

// The router's default answers.
boost::asio::awaitable<Response> NotFound(Request& r);
boost::asio::awaitable<Response> MethodNotAllowed(Request& r);

// How a router answers requests that no route handles.
struct RouterOptions {
  bool strict = false;  // RFC 9110's HEAD, Allow and 404-before-405 (see above)
};

class Router {
 public:
  // What the router answers when no route takes a request.
  struct Fallbacks {
    Handler not_found = NotFound;  // no route for the path
    // A route for the path but not for the method, or a method outside the
    // nine (whatever the path: Request::route is then empty).
    Handler method_not_allowed = MethodNotAllowed;
  };

  Router() = default;
  explicit Router(RouterOptions options) : options_(options) {}
  explicit Router(Fallbacks fallbacks) : fallbacks_(std::move(fallbacks)) {}
  Router(RouterOptions options, Fallbacks fallbacks)
      : options_(options), fallbacks_(std::move(fallbacks)) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a stage; the first added runs first. Only before the first route.
  void Use(Stage stage);

  // Wraps every handler routed from now on: Handle routes wrap(method,
  // handler) instead of handler. Only before the first route; one wrapper.
  void WrapRoutes(std::function<Handler(std::string_view method, Handler handler)> wrap);

  // Routes method and pattern to handler. A later route for the same method
  // and pattern replaces the earlier one.
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler) {
    Handle("GET", pattern, std::move(handler));
  }
  void Post(std::string_view pattern, Handler handler) {
    Handle("POST", pattern, std::move(handler));
  }
  void Delete(std::string_view pattern, Handler handler) {
    Handle("DELETE", pattern, std::move(handler));
  }

  // Every pattern with a route, in the order first added.
  std::vector<std::string_view> Patterns() const;

  // The stages around the route table, as one handler. The router must
  // outlive it and gets no more stages.
  Handler Chain();

 private:
  struct Endpoint {
    std::string pattern;
    std::vector<std::string> segments;  // only for patterns with parameters
    std::array<Handler, kMethods.size()> handlers;
  };

  // The endpoint whose pattern matches r.path, with r's path parameters set,
  // or null.
  const Endpoint* Match(Request& r) const;
  boost::asio::awaitable<Response> Dispatch(Request& r) const;
  // The strict router's dispatch to an endpoint that matched; m is -1 for
  // a method outside the nine.
  boost::asio::awaitable<Response> DispatchStrict(const Endpoint& e, int m, Request& r) const;

  RouterOptions options_;
  Fallbacks fallbacks_;
  bool sealed_ = false;
  std::vector<Stage> stages_;
  std::function<Handler(std::string_view method, Handler handler)> wrap_;
  // Endpoints live in the list; the map and the vector point into it.
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::unordered_map<std::string_view, Endpoint*> literal_;
  std::vector<Endpoint*> patterned_;
};

}  // namespace catalogue::http
