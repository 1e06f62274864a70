// A rendering of every family the service exposes, checked by Prometheus's
// own linter.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/metrics/metrics.h"

namespace catalogue::metrics {
namespace {

// Both tests skip when there is no executable at this path.
constexpr char kPromtool[] = "/usr/bin/promtool";

// status is the linter's exit code, or -1 when it did not exit normally; output holds its standard
// output and standard error together.
struct Check {
  int status;
  std::string output;
};

// Runs `promtool check metrics` over the text.
Check Promtool(const std::string& text) {
  const std::filesystem::path dir = ::testing::TempDir();
  // The process id keeps apart the files of test processes that share a temporary directory.
  const std::filesystem::path in = dir / fmt::format("promtool_in_{}.txt", ::getpid());
  const std::filesystem::path out = dir / fmt::format("promtool_out_{}.txt", ::getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(in) << text;
  // The redirection of standard error comes after that of standard output, so both end up in the
  // file.
  const std::string command =
      fmt::format("{} check metrics < '{}' > '{}' 2>&1", kPromtool, in.string(), out.string());
  const int status = std::system(command.c_str());
  std::stringstream output;
  // For an empty file this insertion sets failbit on output, but str() still returns the empty
  // string that the accepting test expects.
  output << std::ifstream(out).rdbuf();
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  // std::system returns a wait status, from which the exit code has to be extracted.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output.str()};
}

// Every family the service registers, each with some values.
void Populate(Registry& r) {
  // The references stay valid while more families are added, because the registry holds each
  // family through a unique_ptr.
  Counter& requests =
      r.AddCounter("http_requests_total", "HTTP requests answered.", {"method", "route", "code"});
  Histogram& duration =
      r.AddHistogram("http_request_duration_seconds", "Time to answer an HTTP request.", {"route"},
                     kLatencyBuckets);
  Gauge& in_flight = r.AddGauge("http_requests_in_flight", "HTTP requests being answered.");
  Gauge& connections = r.AddGauge("http_connections_open", "HTTP connections open.");
  Counter& body =
      r.AddCounter("http_request_body_bytes_total", "Bytes of HTTP request bodies read.");
  r.AddCallback("produce_items_stored", "Produce items in the catalogue.", MetricType::kGauge,
                [] { return 42.0; });
  Counter& added = r.AddCounter("produce_items_added_total", "Produce items stored.");
  Counter& refused =
      r.AddCounter("produce_items_refused_total", "Produce items refused as already stored.");
  AddProcessMetrics(r);
  // The quotes in the version send this label value through escaping.
  AddBuildInfo(r, "api_build_info", "0.1.0 \"dev\"");

  requests.Labels({"GET", "/health", "200"}).Add(5);
  requests.Labels({"POST", "/v1/produce", "201"}).Add(3);
  requests.Labels({"OTHER", "unmatched", "404"}).Inc();
  // The three observations fall below the first bound, between 0.0025 and 0.005, and above the
  // last bound, so the first, an inner and the +Inf bucket are all used.
  duration.Labels({"/health"}).Observe(0.00004);
  duration.Labels({"/v1/produce"}).Observe(0.003);
  duration.Labels({"/v1/produce"}).Observe(12);
  in_flight.Inc();
  connections.Add(2);
  body.Add(1234);
  added.Add(40);
  refused.Add(2);
}

TEST(PromtoolTest, AcceptsAScrapeOfEveryFamily) {
  if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
  Registry registry;
  Populate(registry);
  const std::string text = registry.Render();
  const Check check = Promtool(text);
  EXPECT_EQ(check.status, 0) << check.output << "\n" << text;
  // An exit code of 0 is not enough: a message on either stream fails the test too.
  EXPECT_EQ(check.output, "");
}

TEST(PromtoolTest, RejectsABrokenExposition) {
  if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
  // The control: a linter that passed everything would pass the test above.
  const Check check = Promtool("# TYPE x counter\nx{a=\"1\" 1\n");
  // The label set lacks its closing brace, so the linter cannot parse the sample.
  EXPECT_NE(check.status, 0) << check.output;
}

}  // namespace
}  // namespace catalogue::metrics
