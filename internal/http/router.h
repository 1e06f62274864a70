// The router: routes requests by method and exact path to handlers, behind a
// chain of stages.
//
// Paths compare byte for byte with the request's routing path (see
// RoutingPath); there are no parameters, wildcards or trailing-slash
// redirects. Nine methods are known; any other answers 405 whatever the path.
// A path with a route but nothing for the method answers 405 with an empty
// body and no Allow header; a path without a route answers 404 with
// "404 page not found\n" as plain text.
//
// Route(P, fn) mounts a sub-router at P: it claims P, P + "/" and everything
// under P + "/", for every method, and matches the remainder of the path: "/"
// for P and P + "/", "/rest" for P + "/rest". Exact routes win over a mount,
// and a longer mount over a shorter one.
//
// The table is built before serving and only read afterwards, so ServeHTTP
// may run on many threads at once. Misuse while building (a stage after the
// first route, a pattern not starting with "/", an unknown method, a missing
// handler or builder, a prefix mounted twice) is a programming error and ends
// the process through the plain logger.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/http/handler.h"

namespace http {

// The nine methods the router knows, in this order.
inline constexpr std::array<std::string_view, 9> kMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

// Index of method in kMethods, or -1 when it is not one of the nine.
int MethodIndex(std::string_view method);

// The router's default answers.
void NotFound(ResponseWriter& w, Request& r);
void MethodNotAllowed(ResponseWriter& w, Request& r);

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a stage; the first added runs first. Only before the first route,
  // group or sub-route of this router.
  void Use(Stage stage);

  // Routes method and pattern to handler. A later route for the same method
  // and pattern replaces the earlier one.
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler);
  void Post(std::string_view pattern, Handler handler);

  // Calls fn with a group: a router that shares this router's path space and
  // stages. Stages the group adds apply to the group's routes only.
  void Group(const std::function<void(Router&)>& fn);

  // Mounts at prefix a new sub-router that fn fills.
  void Route(std::string_view prefix, const std::function<void(Router&)>& fn);

  // Serves one request: the stages, then the route table.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Endpoint {
    std::array<Handler, kMethods.size()> handlers;
  };
  struct Mount {
    std::string prefix;  // without a trailing "/"
    Handler handler;     // the sub-router behind the mounting router's group stages
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The path space shared by a router and its groups.
  struct Table {
    std::unordered_map<std::string, Endpoint, StringHash, std::equal_to<>> exact;
    std::vector<Mount> mounts;  // longest prefix first
  };

  // A group of parent: same table, the parent's group stages to start with.
  Router(std::shared_ptr<Table> table, std::vector<Stage> inlineStages);

  // No more stages from here on.
  void seal() { sealed_ = true; }
  // handler behind this group's own stages.
  Handler wrapInline(Handler handler) const;
  void mount(std::string_view prefix, Handler handler);
  // Finds the route for r.routePath (or r.path at the root) and calls it.
  void route(ResponseWriter& w, Request& r) const;

  std::shared_ptr<Table> table_;
  bool group_ = false;
  bool sealed_ = false;
  std::vector<Stage> stages_;  // a root router's stages, or a group's own
  Handler chain_;              // stages_ around route(); unused in a group
};

}  // namespace http
