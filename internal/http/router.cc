#include "internal/http/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pkg/logging/logging.h"

namespace http {

namespace {

// The path the current router matches: what a mount left, or the whole
// routing path at the root.
std::string_view CurrentPath(const Request& r) {
  std::string_view p = r.routePath.empty() ? std::string_view(r.path) : r.routePath;
  return p.empty() ? "/" : p;
}

void CheckPattern(std::string_view pattern) {
  if (pattern.empty() || pattern[0] != '/') {
    logging::Plain().Fatalf("http: routing pattern must begin with '/' in '{}'", pattern);
  }
}

}  // namespace

int MethodIndex(std::string_view method) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return static_cast<int>(i);
  }
  return -1;
}

void NotFound(ResponseWriter& w, Request&) {
  w.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void MethodNotAllowed(ResponseWriter& w, Request&) { w.WriteHeader(405); }

Router::Router() : table_(std::make_shared<Table>()) {
  chain_ = [this](ResponseWriter& w, Request& r) { route(w, r); };
}

Router::Router(std::shared_ptr<Table> table, std::vector<Stage> inlineStages)
    : table_(std::move(table)), group_(true), stages_(std::move(inlineStages)) {}

void Router::Use(Stage stage) {
  if (sealed_) logging::Plain().Fatal("http: all stages must be added before the first route");
  if (!stage) logging::Plain().Fatal("http: stage is empty");
  stages_.push_back(std::move(stage));
  if (group_) return;
  Handler next = [this](ResponseWriter& w, Request& r) { route(w, r); };
  for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) next = (*it)(std::move(next));
  chain_ = std::move(next);
}

Handler Router::wrapInline(Handler handler) const {
  if (!group_) return handler;
  for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  CheckPattern(pattern);
  int m = MethodIndex(method);
  if (m < 0) logging::Plain().Fatalf("http: '{}' http method is not supported", method);
  if (!handler) logging::Plain().Fatalf("http: no handler for {} '{}'", method, pattern);
  seal();
  table_->exact[std::string(pattern)].handlers[m] = wrapInline(std::move(handler));
}

void Router::Get(std::string_view pattern, Handler handler) {
  Handle("GET", pattern, std::move(handler));
}

void Router::Post(std::string_view pattern, Handler handler) {
  Handle("POST", pattern, std::move(handler));
}

void Router::Group(const std::function<void(Router&)>& fn) {
  if (!fn) logging::Plain().Fatal("http: group given no builder");
  seal();
  Router group(table_, group_ ? stages_ : std::vector<Stage>{});
  fn(group);
}

void Router::Route(std::string_view prefix, const std::function<void(Router&)>& fn) {
  CheckPattern(prefix);
  if (!fn) logging::Plain().Fatalf("http: sub-route at '{}' given no builder", prefix);
  auto sub = std::make_shared<Router>();
  fn(*sub);
  mount(prefix, [sub](ResponseWriter& w, Request& r) { sub->ServeHTTP(w, r); });
}

void Router::mount(std::string_view prefix, Handler subRouter) {
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  std::string p(prefix);
  std::string slash = p + "/";
  bool claimed = table_->exact.contains(p) || table_->exact.contains(slash) ||
                 std::ranges::any_of(table_->mounts, [&](const Mount& m) { return m.prefix == p; });
  if (claimed)
    logging::Plain().Fatalf("http: attempting to mount on an existing path: '{}'", slash);
  seal();

  // Hands the remainder of the path to the sub-router.
  Handler handler =
      wrapInline([p, subRouter = std::move(subRouter)](ResponseWriter& w, Request& r) {
        std::string_view cur = CurrentPath(r);
        std::string rest =
            cur.size() <= p.size() + 1 ? std::string("/") : std::string(cur.substr(p.size()));
        r.routePath = std::move(rest);
        subRouter(w, r);
      });
  Endpoint all;
  all.handlers.fill(handler);
  table_->exact.emplace(p, all);
  table_->exact.emplace(slash, all);
  table_->mounts.push_back(Mount{p, handler});
  std::ranges::stable_sort(table_->mounts, [](const Mount& a, const Mount& b) {
    return a.prefix.size() > b.prefix.size();
  });
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const { chain_(w, r); }

void Router::route(ResponseWriter& w, Request& r) const {
  int m = MethodIndex(r.method);
  if (m < 0) return MethodNotAllowed(w, r);
  std::string_view p = CurrentPath(r);
  if (auto it = table_->exact.find(p); it != table_->exact.end()) {
    const Handler& h = it->second.handlers[m];
    if (h) return h(w, r);
    return MethodNotAllowed(w, r);
  }
  for (const Mount& mt : table_->mounts) {
    if (p.size() > mt.prefix.size() && p.starts_with(mt.prefix) && p[mt.prefix.size()] == '/') {
      return mt.handler(w, r);
    }
  }
  NotFound(w, r);
}

}  // namespace http
