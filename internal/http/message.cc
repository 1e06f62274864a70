#include "internal/http/message.h"

#include <boost/asio/this_coro.hpp>

#include <memory>

namespace catalogue::http {

HeaderSet::HeaderSet(std::vector<std::pair<std::string, std::string>> fields) {
  for (auto& [name, value] : fields) {
    // The code stands in for the name only when it is spelled the same, so
    // the name goes out as given.
    bhttp::field code = bhttp::string_to_field(name);
    if (code != bhttp::field::unknown && bhttp::to_string(code) != name) {
      code = bhttp::field::unknown;
    }
    serialized_ += name;
    serialized_ += ": ";
    serialized_ += value;
    serialized_ += "\r\n";
    fields_.push_back({code, std::move(name), std::move(value)});
  }
}

std::string_view Request::PathParam(std::string_view name) const {
  for (const auto& [n, v] : path_params) {
    if (n == name) return v;
  }
  return {};
}

int Response::RecordedStatus() const {
  if (status != 0) return status;
  return body.empty() ? 0 : 200;
}

namespace {

// The filters of a run, outermost first.
using FilterRun = std::vector<const Filter*>;

boost::asio::awaitable<Response> RunFilters(const FilterRun& run, const Handler& next, Request& r) {
  for (const Filter* f : run) {
    if (f->before) f->before(r);
  }
  // Only the innermost filter of a run recovers (ChainStages cuts runs so).
  const Filter& innermost = *run.back();
  Response res;
  if (innermost.recover) {
    try {
      res = co_await next(r);
    } catch (...) {
      res = innermost.recover(r);
    }
  } else {
    res = co_await next(r);
  }
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    if ((*it)->after) (*it)->after(r, res, ex);
  }
  co_return res;
}

// The handler that runs the filters of stages [first, last) around next. The
// stages outlive it.
Handler WrapFilters(const std::vector<Stage>& stages, std::size_t first, std::size_t last,
                    Handler next) {
  auto run = std::make_shared<FilterRun>();
  for (std::size_t i = first; i < last; ++i) run->push_back(stages[i].AsFilter());
  return [run, next = std::move(next)](Request& r) { return RunFilters(*run, next, r); };
}

}  // namespace

Handler Stage::operator()(Handler next) const {
  if (is_filter_) {
    // A chain of one filter; the filter lives in the returned handler.
    auto self = std::make_shared<const std::vector<Stage>>(1, *this);
    Handler wrapped = WrapFilters(*self, 0, 1, std::move(next));
    return [self, wrapped = std::move(wrapped)](Request& r) { return wrapped(r); };
  }
  return wrap_(std::move(next));
}

Handler ChainStages(const std::vector<Stage>& stages, Handler inner) {
  Handler next = std::move(inner);
  std::size_t end = stages.size();
  while (end > 0) {
    // The run of filters that ends at end; a filter that recovers may only
    // be its innermost one.
    std::size_t begin = end;
    while (begin > 0 && stages[begin - 1].AsFilter() != nullptr &&
           (begin == end || !stages[begin - 1].AsFilter()->recover)) {
      --begin;
    }
    if (begin < end) {
      next = WrapFilters(stages, begin, end, std::move(next));
    } else {
      begin = end - 1;
      next = stages[begin](std::move(next));
    }
    end = begin;
  }
  return next;
}

}  // namespace catalogue::http
