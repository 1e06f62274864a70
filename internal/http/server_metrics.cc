#include "internal/http/server_metrics.h"

#include <chrono>
#include <string>

#include "internal/http/router.h"

namespace http {

Metrics NewMetrics(metrics::Registry& registry) {
  return Metrics{
      .requests = registry.AddCounter("http_requests_total", "HTTP requests answered.",
                                      {"method", "route", "code"}),
      .duration =
          registry.AddHistogram("http_request_duration_seconds",
                                "Time from the end of a request's header section to its answer.",
                                {"route"}, metrics::kLatencyBuckets),
      .inFlight = registry.AddGauge("http_requests_in_flight",
                                    "Requests whose header section is in and whose answer is not "
                                    "yet written."),
      .connections = registry.AddGauge("http_connections_open", "Client connections open."),
      .bodyBytes =
          registry.AddCounter("http_request_body_bytes_total", "Bytes of request bodies read."),
      .itemsAdded = registry.AddCounter("produce_items_added_total", "Items stored."),
      .itemsRefused = registry.AddCounter("produce_items_refused_total",
                                          "Items refused because their code is stored."),
  };
}

void AddChangeMetrics(Metrics& m, metrics::Registry& registry) {
  m.itemsUpdated = &registry.AddCounter("produce_items_updated_total",
                                        "Stored items replaced by PUT or changed by PATCH.");
  m.itemsDeleted = &registry.AddCounter("produce_items_deleted_total", "Items removed by DELETE.");
  m.preconditionFailed = &registry.AddCounter(
      "produce_precondition_failed_total",
      "Changes refused with 412 because the stored item was not the one expected.");
}

std::string_view MethodLabel(std::string_view method) {
  const int m = MethodIndex(method);
  return m < 0 ? std::string_view("OTHER") : kMethods[static_cast<std::size_t>(m)];
}

std::string_view RouteLabel(const Request& r) {
  if (r.route.empty()) return "unmatched";
  // "/v1/produce/" is the same route as "/v1/produce" to a reader of metrics.
  std::string_view route = r.route;
  if (route.size() > 1 && route.ends_with('/')) route.remove_suffix(1);
  return route;
}

Stage MetricsStage(Metrics& m) {
  return [&m](Handler next) -> Handler {
    return [&m, next = std::move(next)](Request& r) -> boost::asio::awaitable<Response> {
      Response res = co_await next(r);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - r.received;
      const std::string_view route = RouteLabel(r);
      char code[4];
      const int status = res.SentStatus();
      code[0] = static_cast<char>('0' + status / 100 % 10);
      code[1] = static_cast<char>('0' + status / 10 % 10);
      code[2] = static_cast<char>('0' + status % 10);
      m.requests.Labels({MethodLabel(r.method), route, std::string_view(code, 3)}).Inc();
      m.duration.Labels({route}).Observe(elapsed.count());
      co_return res;
    };
  };
}

}  // namespace http
