/*
 * Keeps handlers by method and path pattern and leads a request through the stages to the handler
 * that answers it. Stages and the route wrapper have to be set first, because the first Handle or
 * Chain call seals the router against both. Each distinct pattern has one Endpoint, owned by
 * endpoints_ and indexed either in literal_ for exact lookup or in patterned_ for a search by
 * segments. Dispatch runs behind the stages: it calls Match, which fills in the path parameters,
 * records the route in the request, and picks a handler or a fallback according to the strict
 * option.
 */
#include "internal/http/router.h"

#include <array>
#include <utility>

#include "pkg/check/check.h"

namespace catalogue::http {

namespace {

// A parameter is a whole segment with a name in it: "{id}" is one, while "{}" and "a{id}" are
// matched as plain text.
bool IsParameter(std::string_view segment) {
  return segment.size() >= 3 && segment.front() == '{' && segment.back() == '}';
}

// The segments of a path after its leading "/": "/a/b/" gives a, b and "".
std::vector<std::string_view> Segments(std::string_view path) {
  // The views point into path, so its text must outlive them. An empty path gives no segments,
  // while "/" gives a single empty one.
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Patterns with parameters have at most this many segments, so a request's
// path is split into a fixed array, without allocating.
constexpr std::size_t kMaxPatternSegments = 16;
using SegmentArray = std::array<std::string_view, kMaxPatternSegments>;

// Segments(path) into out; the count, or out.size() + 1 when path has more.
std::size_t SplitSegments(std::string_view path, SegmentArray& out) {
  if (path.empty()) return 0;
  path.remove_prefix(1);
  std::size_t n = 0;
  for (;;) {
    // Checked before the write, so a 17th segment is not stored. It returns 17, which Match takes
    // as too long for any pattern.
    if (n == out.size()) return n + 1;
    const std::size_t slash = path.find('/');
    out[n++] = path.substr(0, slash);
    if (slash == std::string_view::npos) return n;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// The index in kMethods is also the slot in an endpoint's handlers. Comparison is by exact case,
// so "get" gives -1 like an unknown method.
int MethodIndex(std::string_view method) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return static_cast<int>(i);
  }
  return -1;
}

boost::asio::awaitable<Response> NotFound(Request&) {
  Response res;
  res.status = 404;
  res.header.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.header.set("X-Content-Type-Options", "nosniff");
  res.body = kNotFoundBody;
  co_return res;
}

boost::asio::awaitable<Response> MethodNotAllowed(Request&) {
  Response res;
  res.status = 405;
  co_return res;
}

void Router::Use(Stage stage) {
  CHECK(!sealed_, "all stages must be added before the first route");
  CHECK(stage != nullptr, "stage is empty");
  stages_.push_back(std::move(stage));
}

void Router::WrapRoutes(std::function<Handler(std::string_view method, Handler handler)> wrap) {
  // Handle applies the wrapper as a route is added, so one set later would miss the routes already
  // there.
  CHECK(!sealed_, "the route wrapper must be set before the first route");
  CHECK(wrap != nullptr && wrap_ == nullptr, "one route wrapper, not empty");
  wrap_ = std::move(wrap);
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  CHECK(pattern.starts_with('/'), "routing pattern must begin with '/'");
  const int m = MethodIndex(method);
  CHECK(m >= 0, "http method is not supported");
  CHECK(handler != nullptr, "route given no handler");
  sealed_ = true;
  Endpoint* endpoint = nullptr;
  // Patterns are compared as text, so "/a/{id}" and "/a/{x}" become two endpoints, and Match stops
  // at the one added first. The methods of one path must therefore be registered with the same
  // spelling.
  for (const auto& e : endpoints_) {
    if (e->pattern == pattern) endpoint = e.get();
  }
  if (endpoint == nullptr) {
    auto made = std::make_unique<Endpoint>();
    made->pattern = std::string(pattern);
    std::vector<std::string_view> segments = Segments(made->pattern);
    bool parameters = false;
    for (std::string_view s : segments) parameters = parameters || IsParameter(s);
    if (parameters) {
      CHECK(segments.size() <= kMaxPatternSegments, "a pattern has too many segments");
      made->segments.assign(segments.begin(), segments.end());
      patterned_.push_back(made.get());
    } else {
      literal_.emplace(made->pattern, made.get());
    }
    endpoint = made.get();
    // The indexes hold plain pointers. They stay valid as the vector grows, because moving the
    // unique_ptr does not move the Endpoint.
    endpoints_.push_back(std::move(made));
  }
  if (wrap_) handler = wrap_(method, std::move(handler));
  CHECK(handler != nullptr, "the route wrapper gave no handler");
  // Registering the same method and pattern again replaces the earlier handler.
  endpoint->handlers[static_cast<std::size_t>(m)] = std::move(handler);
}

std::vector<std::string_view> Router::Patterns() const {
  std::vector<std::string_view> out;
  for (const auto& e : endpoints_) out.push_back(e->pattern);
  return out;
}

Handler Router::Chain() {
  sealed_ = true;
  // The handler captures this, so the router must outlive it and stay in place.
  return ChainStages(stages_, [this](Request& r) { return Dispatch(r); });
}

const Router::Endpoint* Router::Match(Request& r) const {
  const std::string_view path = r.path.empty() ? std::string_view("/") : r.path;
  // An exact pattern wins over one with parameters whatever the order of registration:
  // "/items/new" is found before "/items/{id}". Among patterns with parameters, the first one
  // added that fits is taken.
  if (auto it = literal_.find(path); it != literal_.end()) return it->second;
  if (patterned_.empty()) return nullptr;
  SegmentArray segments;
  const std::size_t count = SplitSegments(path, segments);
  if (count > kMaxPatternSegments) return nullptr;  // longer than every pattern
  for (const Endpoint* e : patterned_) {
    if (e->segments.size() != count) continue;
    bool matched = true;
    for (std::size_t i = 0; i < count && matched; ++i) {
      // A parameter needs a segment that is not empty, so "/items/" does not match "/items/{id}".
      matched = IsParameter(e->segments[i]) ? !segments[i].empty() : e->segments[i] == segments[i];
    }
    if (!matched) continue;
    // The routing path is the raw path or the decoding of it that re-encodes
    // to it, so both have the same segments; parameters are taken raw.
    SegmentArray raw;
    // For the raw path "/items/a%20b" with the pattern "/items/{id}", id becomes "a%20b", and
    // decoding is left to the handler. The count can be 17 for an overlong path, hence the second
    // bound in the loop.
    const std::size_t rawCount = SplitSegments(r.raw_path, raw);
    r.path_params.clear();
    for (std::size_t i = 0; i < count; ++i) {
      if (!IsParameter(e->segments[i])) continue;
      std::string_view name(e->segments[i]);
      name = name.substr(1, name.size() - 2);
      r.path_params.emplace_back(name, i < rawCount && i < raw.size() ? raw[i] : segments[i]);
    }
    return e;
  }
  return nullptr;
}

boost::asio::awaitable<Response> Router::Dispatch(Request& r) const {
  const int m = MethodIndex(r.method);
  // Without strict, an unknown method gets the method fallback before the path is looked at. With
  // strict the path is matched first, so an unknown path gives the not-found answer even then.
  if (m < 0 && !options_.strict) return fallbacks_.method_not_allowed(r);
  const Endpoint* e = Match(r);
  if (e == nullptr) return fallbacks_.not_found(r);
  r.route = e->pattern;
  if (options_.strict) return DispatchStrict(*e, m, r);
  // m cannot be negative here, as both ways of handling that case have returned above.
  const Handler& h = e->handlers[static_cast<std::size_t>(m)];
  if (!h) return fallbacks_.method_not_allowed(r);
  return h(r);
}

namespace {

constexpr std::size_t kGet = 2;
constexpr std::size_t kHead = 3;
static_assert(kMethods[kGet] == "GET" && kMethods[kHead] == "HEAD");

// Takes the text by value so that it is kept in the coroutine's frame. DispatchStrict returns the
// awaitable and its local string is gone before the body runs.
boost::asio::awaitable<Response> MethodNotAllowedWith(std::string allow) {
  Response res;
  res.status = 405;
  res.header.set(bhttp::field::allow, allow);
  co_return res;
}

}  // namespace

boost::asio::awaitable<Response> Router::DispatchStrict(const Endpoint& e, int m,
                                                        Request& r) const {
  const auto& handlers = e.handlers;
  if (m >= 0) {
    const auto i = static_cast<std::size_t>(m);
    if (handlers[i]) return handlers[i](r);
    // A handler registered for HEAD itself comes first, and without one the GET handler answers.
    if (i == kHead && handlers[kGet]) return handlers[kGet](r);
  }
  std::string allow;
  // Uses the same rule for HEAD as above, so the list agrees with what is served. An endpoint with
  // just a GET handler, asked for DELETE, answers with "GET, HEAD". An unknown method comes
  // straight here.
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    const bool served = handlers[i] || (i == kHead && handlers[kGet]);
    if (!served) continue;
    if (!allow.empty()) allow += ", ";
    allow += kMethods[i];
  }
  return MethodNotAllowedWith(std::move(allow));
}

}  // namespace catalogue::http
