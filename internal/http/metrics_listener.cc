#include "internal/http/metrics_listener.h"

#include <string>
#include <utility>

#include "internal/http/server_state.h"
#include "pkg/errors/errors.h"
#include "pkg/metrics/exposition.h"

namespace catalogue::http {

namespace {

constexpr std::string_view kPath = "/metrics";

Response Plain(int status, std::string body) {
  Response res;
  res.status = status;
  res.header.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body = std::move(body);
  return res;
}

boost::asio::awaitable<Response> PathNotFound(Request&) {
  co_return Plain(404, std::string(kNotFoundBody));
}

// The listener answers by path first: a method the router does not know is
// refused like any other method on /metrics, and is not found elsewhere.
boost::asio::awaitable<Response> Only(Request& r, std::string_view allow) {
  if (r.path != kPath) co_return Plain(404, std::string(kNotFoundBody));
  Response res;
  res.status = 405;
  res.header.set(bhttp::field::allow, allow);
  co_return res;
}
boost::asio::awaitable<Response> OnlyGet(Request& r) { return Only(r, "GET"); }
boost::asio::awaitable<Response> OnlyGetAndHead(Request& r) { return Only(r, "GET, HEAD"); }

boost::asio::awaitable<Response> BodyRefused(bool tooLarge) {
  co_return tooLarge ? Plain(413, "body too large\n") : Plain(400, "bad request\n");
}

// A request whose body could not be read is refused, whatever its path.
Stage RefuseUnreadBodies() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& r) {
      return r.body_error ? BodyRefused(*r.body_error == ErrBodyTooLarge) : next(r);
    };
  };
}

Refusal MetricsRefusal(int status) {
  // An overlong request line is one more header past the limit here.
  if (status == 414 || status == 431) return {431, "header too large\n"};
  return {400, "bad request\n"};
}

}  // namespace

std::unique_ptr<Router> MetricsRoutes(const metrics::Registry& registry, bool strict) {
  // The strict router sends HEAD to the GET route and lists both in Allow.
  auto routes = std::make_unique<Router>(
      RouterOptions{.strict = strict},
      Router::Fallbacks{.not_found = PathNotFound,
                        .method_not_allowed = strict ? OnlyGetAndHead : OnlyGet});
  routes->Use(RefuseUnreadBodies());
  routes->Get(kPath, [&registry](Request&) -> boost::asio::awaitable<Response> {
    Response res;
    res.status = 200;
    res.header.set(bhttp::field::content_type, metrics::kContentType);
    res.body = registry.Render();
    co_return res;
  });
  return routes;
}

ServerOptions MetricsServerOptions(const MetricsListenerOptions& options) {
  ServerOptions o;
  o.read_timeout = options.read_timeout;
  o.write_timeout = options.read_timeout;
  o.idle_timeout = options.read_timeout;
  o.header_limit = options.header_limit;
  o.body_limit = options.body_limit;
  o.threads = 1;
  o.refusal = MetricsRefusal;
  return o;
}

MetricsListener::MetricsListener(const metrics::Registry& registry, MetricsListenerOptions options)
    : registry_(registry), options_(options) {}

MetricsListener::~MetricsListener() { Stop(); }

errors::Status MetricsListener::Listen(std::int64_t port) {
  if (server_) return errors::Fail(ErrMetricsListening);
  if (!routes_) routes_ = MetricsRoutes(registry_, options_.strict);
  auto server = std::make_unique<HTTPServer>(MetricsServerOptions(options_));
  server->SetHandler(routes_->Chain());
  if (auto st = server->Listen(port); !st) return st;
  server_ = std::move(server);
  // Serve returns at Stop, or when accepting fails for good (not expected of
  // a bound socket), after which no new connection is served.
  serving_ = std::thread([s = server_.get()] { (void)s->Serve(); });
  return {};
}

void MetricsListener::Stop() {
  if (!server_) return;
  // Scrapes in progress are not awaited: destroying the server with its own
  // threads drops the connections still open.
  (void)server_->Shutdown(std::chrono::steady_clock::now());
  serving_.join();
  server_.reset();
}

}  // namespace catalogue::http
