// The metrics listener through the real binary: a scrape in the Prometheus
// text format that promtool accepts, counters that move by exactly the
// requests made, scrapes that count and log nothing, and the start-up errors
// of the setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "tests/e2e/harness.h"

namespace catalogue::e2e {
namespace {

// The value of one sample line ("name{labels} value"), or -1 when absent.
double Sample(const std::string& text, const std::string& series) {
  // The trailing space ends the match at the full series name, and the check for a preceding
  // newline keeps only line starts. Searching for produce_items_stored thus passes over
  // "produce_items_stored_age_seconds 3", where an underscore follows the name, and "# HELP
  // produce_items_stored ...", where a space precedes it.
  std::size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    at += series.size();
  }
  return -1;
}

// Each test gets a fresh server with its own metrics port, so counters moved by one test cannot
// leak into another.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics_port_ = FreePort();
    ServerOptions o;
    o.env = {{"METRICSPORT", std::to_string(metrics_port_)}, {"READAPI", "1"}};
    server_ = Server::Start(std::move(o));
    ASSERT_TRUE(server_);
    // The metrics port is polled separately from the API port, up to 100 times with 20 ms pauses,
    // about 2 s of sleeping. Running out of tries does not fail here; the test's first metrics
    // request then does.
    for (int i = 0; i < 100 && !Request(metrics_port_, "GET", "/metrics"); ++i) usleep(20000);
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so
  // need a void function. A failed request is recorded and yields an empty text, in which Sample
  // finds nothing.
  std::string Scrape() {
    auto r = Request(metrics_port_, "GET", "/metrics");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return r->body;
  }

  int metrics_port_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(MetricsTest, EveryFamilyHasHelpAndTypeAndPromtoolAcceptsTheScrape) {
  ASSERT_TRUE(Request(server_->Port(), "GET", "/health"));
  const std::string text = Scrape();
  for (const char* family :
       {"http_requests_total", "http_request_duration_seconds", "http_requests_in_flight",
        "http_connections_open", "http_request_body_bytes_total", "produce_items_stored",
        "produce_items_stored_age_seconds", "produce_items_added_total",
        "produce_items_refused_total", "process_start_time_seconds", "process_cpu_seconds_total",
        "process_resident_memory_bytes", "process_open_fds", "api_build_info"}) {
    // The space after the family keeps a longer name, such as produce_items_stored_age_seconds,
    // from satisfying the check for produce_items_stored.
    EXPECT_NE(text.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
    EXPECT_NE(text.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
  EXPECT_NE(text.find("api_build_info{version=\""), std::string::npos);

  // Skipping comes after the HELP and TYPE checks, so those run even where promtool is missing.
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  const std::string file = server_->Dir() + "/scrape.txt";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  // Standard error is folded into the pipe, so whatever promtool prints on either stream lands in
  // said; the test wants a zero status and no output at all.
  const std::string command = "/usr/bin/promtool check metrics < '" + file + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << said;
  EXPECT_EQ(said, "");
}

TEST_F(MetricsTest, CountersMoveByTheRequestsMadeAndScrapesAreNotCounted) {
  const std::string before = Scrape();
  (void)Scrape();  // a scrape between must change nothing below
  const std::string item = R"([{"code":"m-1","name":"n","price":{"amount":1,"currency":"EUR"}}])";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Request(server_->Port(), "GET", "/health"));
  auto created = Request(server_->Port(), "POST", "/v1/produce", {}, item);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  // The same item again, with a trailing slash: the refusal must still be counted under the route
  // /v1/produce, with code 500.
  auto refused = Request(server_->Port(), "POST", "/v1/produce/", {}, item);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 500);
  ASSERT_TRUE(Request(server_->Port(), "PURGE", "/anything"));
  // Asks in upper case for the item stored as m-1. The count expected below is a 200 under the
  // route's pattern, not under the path requested.
  ASSERT_TRUE(Request(server_->Port(), "GET", "/v1/produce/M-1"));
  ASSERT_TRUE(Request(server_->Port(), "GET", "/nowhere"));
  const std::string after = Scrape();

  // Both POST bodies count as received, the refused one included: the item is 65 bytes, so the
  // body counter moves by 130.
  const std::map<std::string, double> deltas = {
      {R"(http_requests_total{method="GET",route="/health",code="200"})", 3},
      {R"(http_requests_total{method="POST",route="/v1/produce",code="201"})", 1},
      {R"(http_requests_total{method="POST",route="/v1/produce",code="500"})", 1},
      {R"(http_requests_total{method="OTHER",route="unmatched",code="405"})", 1},
      {R"(http_requests_total{method="GET",route="/v1/produce/{code}",code="200"})", 1},
      {R"(http_requests_total{method="GET",route="unmatched",code="404"})", 1},
      {R"(http_request_duration_seconds_count{route="/health"})", 3},
      {"http_request_body_bytes_total", 2.0 * static_cast<double>(item.size())},
      {"produce_items_added_total", 1},
      {"produce_items_refused_total", 1},
      {"produce_items_stored", 1},
  };
  for (const auto& [series, delta] : deltas) {
    // A series with no sample yet reads as -1 and is taken as 0; otherwise a first request would
    // show a change of 1 - (-1) = 2.
    const double was = std::max(0.0, Sample(before, series));
    EXPECT_EQ(Sample(after, series) - was, delta) << series;
  }
  // The server counts a request out once its write has completed, which the
  // client may see a moment before that: wait for it, briefly.
  std::string settled = after;
  // An absent gauge reads as -1, so it also keeps the loop going and then fails the check that
  // follows.
  for (int i = 0; i < 100 && Sample(settled, "http_requests_in_flight") != 0; ++i) {
    usleep(10000);
    settled = Scrape();
  }
  EXPECT_EQ(Sample(settled, "http_requests_in_flight"), 0);
  EXPECT_EQ(after.find("/metrics"), std::string::npos) << "scrapes are not a route of the API";
  EXPECT_EQ(server_->Stdout().find("/metrics"), std::string::npos) << "nor in the request log";
}

TEST_F(MetricsTest, OtherPathsOfTheMetricsListenerAre404) {
  auto r = Request(metrics_port_, "GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// Two refusals at different stages: equal ports are rejected while settings load, whereas a port
// held by another server passes that step and fails on listening. Neither server becomes ready,
// hence wait_ready is false.
TEST(MetricsSettingTest, PortEqualToAPIPortOrInUseEndsStartUp) {
  const int port = FreePort();
  ServerOptions same;
  same.env = {{"APIPORT", std::to_string(port)}, {"METRICSPORT", std::to_string(port)}};
  same.wait_ready = false;
  auto s = Server::Start(std::move(same));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->WaitExit(5s), 1);
  EXPECT_NE(s->Stderr().find("load settings: METRICSPORT (MetricsPort): "), std::string::npos)
      << s->Stderr();

  auto first = Server::Start();
  ASSERT_TRUE(first);
  ServerOptions taken;
  taken.env = {{"METRICSPORT", std::to_string(first->Port())}};
  taken.wait_ready = false;
  auto second = Server::Start(std::move(taken));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->WaitExit(5s), 1);
  EXPECT_NE(second->Stderr().find("error starting server: "), std::string::npos)
      << second->Stderr();
  EXPECT_NE(second->Stderr().find("address already in use"), std::string::npos) << second->Stderr();
}

}  // namespace
}  // namespace catalogue::e2e
