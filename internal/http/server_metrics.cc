/*
 * Registers the http_* metric families at construction and turns each answered request into
 * samples. MetricsStage hooks Answered in after the handler; Answered takes its labels from
 * MethodLabel and RouteLabel, then bumps the counter and the latency histogram. The two gauges and
 * the body bytes move separately, through the observer calls.
 */
#include "internal/http/server_metrics.h"

#include <chrono>
#include <string>

#include "internal/http/router.h"

namespace catalogue::http {

ServerMetrics::ServerMetrics(metrics::Registry& registry)
    : requests_(registry.AddCounter("http_requests_total", "HTTP requests answered.",
                                    {"method", "route", "code"})),
      duration_(
          registry.AddHistogram("http_request_duration_seconds",
                                "Time from the end of a request's header section to its answer.",
                                {"route"}, metrics::kLatencyBuckets)),
      in_flight_(registry.AddGauge("http_requests_in_flight",
                                   "Requests whose header section is in and whose answer is not "
                                   "yet written.")),
      connections_(registry.AddGauge("http_connections_open", "Client connections open.")),
      body_bytes_(
          registry.AddCounter("http_request_body_bytes_total", "Bytes of request bodies read.")) {}

void ServerMetrics::Answered(const Request& r, const Response& res) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - r.received;
  const std::string_view route = RouteLabel(r);
  char code[4];
  const int status = res.SentStatus();
  // The three digits are written without a terminator, so the view below must carry the length 3.
  // For 404: 404 / 100 % 10 = 4, 404 / 10 % 10 = 0, 404 % 10 = 4.
  code[0] = static_cast<char>('0' + status / 100 % 10);
  code[1] = static_cast<char>('0' + status / 10 % 10);
  code[2] = static_cast<char>('0' + status % 10);
  requests_.Labels({MethodLabel(r.method), route, std::string_view(code, 3)}).Inc();
  duration_.Labels({route}).Observe(elapsed.count());
}

std::string_view MethodLabel(std::string_view method) {
  const int m = MethodIndex(method);
  // The sign is tested before the cast: a negative index turned into size_t would read far past
  // kMethods.
  return m < 0 ? std::string_view("OTHER") : kMethods[static_cast<std::size_t>(m)];
}

std::string_view RouteLabel(const Request& r) {
  if (r.route.empty()) return "unmatched";
  // "/v1/produce/" is the same route as "/v1/produce" to a reader of metrics.
  std::string_view route = r.route;
  // The size check keeps the root pattern "/" whole; without it the label would become empty.
  if (route.size() > 1 && route.ends_with('/')) route.remove_suffix(1);
  return route;
}

// The filter holds m by reference, so m must outlive the stage.
Stage MetricsStage(ServerMetrics& m) {
  return Filter{.before = nullptr,
                .after = [&m](Request& r, Response& res,
                              const boost::asio::any_io_executor&) { m.Answered(r, res); },
                .recover = nullptr};
}

}  // namespace catalogue::http
