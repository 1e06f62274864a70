// The request pipeline through the real binary: request ids, client
// addresses, the request-log line, recovery from a failing handler and the
// fixed response headers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/middleware.h"
#include "tests/e2e/harness.h"

namespace catalogue::e2e::pipeline_test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The date and time of the plain logger.
const std::string kDated = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// This list parses as JSON, but its price lacks the amount. Posting it makes the handler fail part
// way, which gives the 500 with an empty body and the panic report that several tests below look
// for.
const char kPriceWithoutAmount[] = R"([{"code":"P1","name":"Plum","price":{"currency":"USD"}}])";

// Lets plain text stand literally inside a pattern by putting a backslash before each character
// with a meaning in regular expressions: "HTTP/1.1" becomes "HTTP/1\.1".
std::string Escape(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // In the replacement text "$&" stands for the matched character, and the backslash before it is
  // an ordinary one.
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

// Splits at newlines and drops them. Empty lines in between are kept, but a newline at the end
// adds none: "a\n\nb\n" gives "a", "" and "b". A last line still without its newline counts as a
// line too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // With no newline left, the rest of the text is the last line; start then moves past the end
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Waits until the request log holds n lines and returns them.
std::vector<std::string> LogLines(const Server& s, std::size_t n) {
  // The steady clock does not jump when the system time is set. Running out of time is no failure
  // here: the shorter list is returned, so callers assert the size before they index into it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::vector<std::string> lines = Lines(s.Stdout());
  while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    lines = Lines(s.Stdout());
  }
  return lines;
}

// The name that generated request ids are expected to start with. A failing call or an empty name
// gives "localhost".
std::string HostName() {
  // The array is zeroed and its last byte is kept out of the call, so the name ends in a null even
  // if it was cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The fixed headers but the content type, which an answer may set itself.
void ExpectCors(const Response& r) {
  // The expected values come from the server's own table, so a header added there is checked here
  // without a change to the tests.
  for (const auto& [name, value] : http::kFixedResponseHeaders) {
    if (name == "Content-Type") continue;
    EXPECT_EQ(r.Header(name), value) << name;
  }
}

// Neither request sends an X-Request-Id, so the server makes both ids: the host name, a slash, ten
// letters or digits, then a count that starts at 000001.
TEST(PipelineTest, GeneratedIdsShareOnePrefixAndCount) {
  auto s = Server::Start();
  // The second request is sent after the first was answered. So /health takes number 1 and /ready
  // number 2, whichever line is logged first.
  ASSERT_TRUE(Request(s->Port(), "GET", "/health"));
  ASSERT_TRUE(Request(s->Port(), "GET", "/ready"));
  std::vector<std::string> lines = LogLines(*s, 2);
  ASSERT_EQ(lines.size(), 2u) << s->Stdout();
  // Requests served on different threads may log in either order.
  if (lines[0].find("/ready HTTP") != std::string::npos) std::swap(lines[0], lines[1]);
  const std::string host = fmt::format("localhost:{}", s->Port());
  // A host name may contain dots, which would match any character if they were not escaped.
  const std::string prefix = Escape(HostName()) + "/[A-Za-z0-9]{10}";
  // The matches point into lines[0] and lines[1], so the strings must be swapped before matching
  // and left alone until the last comparison.
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(
      lines[0], m1,
      std::regex(kDated + R"(\[()" + prefix + R"()-000001\] "GET http://)" + Escape(host) +
                 R"(/health HTTP/1\.1" from 127\.0\.0\.1:\d+ - 200 0B in [0-9.]+(ns|µs|ms|s))")))
      << lines[0];
  ASSERT_TRUE(std::regex_match(
      lines[1], m2,
      std::regex(kDated + R"(\[()" + prefix + R"()-000002\] "GET http://)" + Escape(host) +
                 R"(/ready HTTP/1\.1" from 127\.0\.0\.1:\d+ - 200 0B in \S+)")))
      << lines[1];
  // Group 1 is the id without its count. Equal groups show that the random part belongs to the
  // server's run and not to the single request.
  EXPECT_EQ(m1[1], m2[1]);
}

// Sends requests with known ids to one server and matches each whole log line, from the date to
// the elapsed time.
TEST(PipelineTest, RequestLogLine) {
  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    std::string want_start;  // after the date and time
    std::string want_from;   // the client address, a pattern
    std::string want_end;    // status and bytes
  };
  // A forwarded address is logged without a port, the peer's own with one, so the pattern tells
  // which was used. The 19 bytes of the unrouted path are "404 page not found" and its newline.
  const Case cases[] = {
      {"client id",
       "/health",
       {{"X-Request-Id", "abc"}},
       "[abc] \"GET ",
       R"(127\.0\.0\.1:\d+)",
       "200 0B"},
      {"query kept",
       "/health/?x=1&y",
       {{"X-Request-Id", "q"}},
       "[q] \"GET ",
       R"(127\.0\.0\.1:\d+)",
       "404 19B"},
      {"x-forwarded-for first address",
       "/ready",
       {{"X-Request-Id", "f1"}, {"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}},
       "[f1] \"GET ",
       R"(1\.2\.3\.4)",
       "200 0B"},
      {"x-forwarded-for without space is no address: the peer's stands",
       "/ready",
       {{"X-Request-Id", "f2"}, {"X-Forwarded-For", "1.2.3.4,5.6.7.8"}},
       "[f2] \"GET ",
       R"(127\.0\.0\.1:\d+)",
       "200 0B"},
      {"x-real-ip wins",
       "/ready",
       {{"X-Request-Id", "f3"}, {"X-Real-IP", "9.9.9.9"}, {"X-Forwarded-For", "1.2.3.4"}},
       "[f3] \"GET ",
       R"(9\.9\.9\.9)",
       "200 0B"},
  };
  auto s = Server::Start();
  // The log grows by one line per case, so case i is at lines[i]. Waiting for that line before the
  // next request is sent keeps the order fixed.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto r = Request(s->Port(), "GET", c.target, c.headers);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Header("X-Request-Id")) << "the id is never echoed";
    std::vector<std::string> lines = LogLines(*s, i + 1);
    ASSERT_EQ(lines.size(), i + 1);
    const std::string& line = lines[i];
    // want_from goes in unescaped because it is a pattern already. The other parts are literal
    // text, and the elapsed time may be anything without blanks.
    const std::string want =
        kDated + Escape(c.want_start) +
        Escape(fmt::format("http://localhost:{}{} HTTP/1.1\" from ", s->Port(), c.target)) +
        c.want_from + " - " + Escape(c.want_end) + R"( in \S+)";
    EXPECT_TRUE(std::regex_match(line, std::regex(want))) << line << "\n" << want;
  }
}

// Both headers are sent, yet the line must show the peer's address with its port. This is the
// counterpart of the forwarding cases above, where the headers were believed.
TEST(PipelineTest, EmptyTrustedProxiesIgnoresForwardingHeaders) {
  ServerOptions o;
  o.env["TRUSTEDPROXIES"] = "";
  auto s = Server::Start(o);
  ASSERT_TRUE(Request(s->Port(), "GET", "/health",
                      {{"X-Real-IP", "9.9.9.9"}, {"X-Forwarded-For", "1.2.3.4"}}));
  std::vector<std::string> lines = LogLines(*s, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(" from 127\.0\.0\.1:\d+ - 200 )")))
      << lines[0];
}

// The first entry is well formed. The second has a prefix length of 99, and an IPv4 address has
// just 32 bits.
TEST(PipelineTest, MalformedTrustedProxiesEndsStartUp) {
  ServerOptions o;
  o.env["TRUSTEDPROXIES"] = "127.0.0.1,10.0.0.0/99";
  // This server ends before it serves anything, so there is no readiness to wait for.
  o.wait_ready = false;
  auto s = Server::Start(o);
  // Waiting for the exit first means the message has been written by the time standard error is
  // read. The message must quote the entry at fault, not the whole setting.
  EXPECT_EQ(s->WaitExit(10s), 1);
  EXPECT_NE(s->Stderr().find("\"10.0.0.0/99\""), std::string::npos) << s->Stderr();
}

TEST(PipelineTest, FixedHeadersOnEveryAnswer) {
  struct Case {
    std::string method;
    std::string target;
    int want_status;
    std::string want_content_type;
    std::string want_body;
  };
  // PURGE answers 405 even where no route exists, while OPTIONS on the same path answers 404. The
  // 404 answers replace the JSON content type with plain text; the others keep it, even with an
  // empty body.
  const Case cases[] = {
      {"GET", "/health", 200, "application/json", ""},
      {"GET", "/ready", 200, "application/json", ""},
      {"OPTIONS", "/v1/produce/", 405, "application/json", ""},
      {"HEAD", "/health", 405, "application/json", ""},
      {"PURGE", "/nowhere", 405, "application/json", ""},
      {"GET", "/nowhere", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"OPTIONS", "/nowhere", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  auto s = Server::Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Request(s->Port(), c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want_status);
    EXPECT_EQ(r->Header("Content-Type"), c.want_content_type);
    EXPECT_EQ(r->body, c.want_body);
    ExpectCors(*r);
  }
  std::vector<std::string> lines = LogLines(*s, std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases));
  // Lines of requests served on different threads may come out in either
  // order: find each by its request.
  auto lineOf = [&](std::string_view request) {
    // With no match the result is an empty string, so the searches below fail and print the log.
    for (const std::string& line : lines) {
      if (line.find(request) != std::string::npos) return line;
    }
    return std::string();
  };
  const std::string host = fmt::format("http://localhost:{}", s->Port());
  // The opening quote and the method are part of the search, which keeps the OPTIONS and PURGE
  // lines for the same path from matching.
  const std::string not_found = lineOf("\"GET " + host + "/nowhere HTTP/1.1\"");
  EXPECT_NE(not_found.find(" - 404 19B in "), std::string::npos) << s->Stdout();
  const std::string purge = lineOf("\"PURGE " + host + "/nowhere HTTP/1.1\"");
  EXPECT_NE(purge.find(" - 405 0B in "), std::string::npos) << s->Stdout();
}

// Sends two requests over one connection: the first makes the handler fail, the second shows that
// the connection still works.
TEST(PipelineTest, RecoveredFailureKeepsTheConnection) {
  auto s = Server::Start();
  auto c = Connection::Open(s->Port());
  ASSERT_TRUE(c);
  const std::string body = kPriceWithoutAmount;
  ASSERT_TRUE(
      c->Send(fmt::format("POST /v1/produce HTTP/1.1\r\nHost: x\r\nX-Request-Id: "
                          "boom\r\nContent-Length: {}\r\n\r\n{}",
                          body.size(), body)));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  ExpectCors(*r);

  // An answer of 200 here means that the failure neither closed the connection nor left stray
  // bytes ahead of the next answer.
  ASSERT_TRUE(c->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = c->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);

  ASSERT_TRUE(s->WaitForStderr("price: \"amount\" is missing or not a number", 5s));
  std::string err = s->Stderr();
  // The layout is matched to the blank, including the line that holds a single space and the arrow
  // that follows it.
  EXPECT_NE(err.find("\n panic: price: \"amount\" is missing or not a number\n \n -> "),
            std::string::npos)
      << err;
  // The failure is reported once, as a panic, and not a second time in the form that other refused
  // requests get.
  EXPECT_EQ(err.find("request failed"), std::string::npos) << err;
  std::vector<std::string> lines = LogLines(*s, 2);
  ASSERT_EQ(lines.size(), 2u);
  // The failed request still gets its log line, with the client's id and the status 500. It comes
  // first because the second request was sent after its answer.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kDated + R"(\[boom\] .* - 500 0B in \S+)")))
      << lines[0];
}

// A failure report is at level error: LOGLEVEL panic or fatal writes none,
// while the answer stays 500.
TEST(PipelineTest, FailureReportsFollowTheLogLevel) {
  // The levels lie on both sides of error, and "FATAL" in capitals shows that the letter case of
  // the setting does not matter.
  const std::pair<std::string, bool> cases[] = {
      {"panic", false}, {"FATAL", false}, {"error", true}, {"warn", true}};
  for (const auto& [level, written] : cases) {
    SCOPED_TRACE(level);
    // The level is read from the environment, so each one needs a server of its own.
    ServerOptions o;
    o.env["LOGLEVEL"] = level;
    auto s = Server::Start(o);
    auto r = Request(s->Port(), "POST", "/v1/produce", {}, kPriceWithoutAmount);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    // The report is written before the answer, so it is there by now.
    ASSERT_EQ(LogLines(*s, 1).size(), 1u);
    const std::string err = s->Stderr();
    EXPECT_EQ(err.find("\n panic: price: \"amount\" is missing or not a number\n \n -> ") !=
                  std::string::npos,
              written)
        << err;
    // Where no report is due, the word itself must be missing, not just the exact layout searched
    // for above.
    if (!written) {
      EXPECT_EQ(err.find("panic"), std::string::npos) << err;
    }
  }
}

// The three requests answer 200, 404 and 500, so differing statuses and a failure report are all
// searched for the escape character.
TEST(PipelineTest, NoEscapesWhenStdoutIsAFile) {
  auto s = Server::Start();
  ASSERT_TRUE(Request(s->Port(), "GET", "/health"));
  ASSERT_TRUE(Request(s->Port(), "GET", "/nowhere", {{"X-Request-Id", "n"}}));
  ASSERT_TRUE(Request(s->Port(), "POST", "/v1/produce", {}, kPriceWithoutAmount));
  ASSERT_EQ(LogLines(*s, 3).size(), 3u);
  // Without this wait an error output that is still empty would pass the check below.
  ASSERT_TRUE(s->WaitForStderr("panic", 5s));
  EXPECT_EQ(s->Stdout().find('\x1b'), std::string::npos) << s->Stdout();
  EXPECT_EQ(s->Stderr().find('\x1b'), std::string::npos) << s->Stderr();
}

// The counterpart of the test above: with a terminal as standard output, the parts of the line are
// coloured one by one.
TEST(PipelineTest, ColoursOnATerminal) {
  ServerOptions o;
  o.stdout_pty = true;
  auto s = Server::Start(o);
  ASSERT_TRUE(Request(s->Port(), "GET", "/health", {{"X-Request-Id", "tty"}}));
  ASSERT_TRUE(Request(s->Port(), "GET", "/nowhere"));
  // Lines of requests on different connections may come out in either order.
  ASSERT_TRUE(s->WaitForStdout("\x1b[33;1m404", 5s)) << s->Stdout();
  // Both statuses must have appeared before the output is copied below, or a later search could
  // miss a line still on its way.
  ASSERT_TRUE(s->WaitForStdout("\x1b[32;1m200", 5s)) << s->Stdout();
  const std::string out = s->Stdout();
  // Each coloured piece ends with its own reset, and the "from" part has no colour. The client's
  // port varies, so the text stops before it.
  const std::string want =
      "\x1b[33m[tty] \x1b[0m\x1b[36m\"\x1b[0m\x1b[35;1mGET \x1b[0m\x1b[36mhttp://localhost:" +
      std::to_string(s->Port()) + "/health HTTP/1.1\" \x1b[0mfrom 127.0.0.1:";
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_NE(out.find(" - \x1b[32;1m200\x1b[0m\x1b[34;1m 0B\x1b[0m in \x1b[32m"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\x1b[33;1m404\x1b[0m\x1b[34;1m 19B\x1b[0m"), std::string::npos) << out;
}

// The elapsed time of the request log, "1.503ms" or "2.5s" and the like, in
// milliseconds; nothing for another notation.
std::optional<double> Milliseconds(const std::string& number, const std::string& unit) {
  const double n = std::stod(number);
  // For example "2.5" with "s" gives 2500, and "1503" with "µs" gives 1.503.
  if (unit == "ns") return n / 1e6;
  if (unit == "µs") return n / 1e3;
  if (unit == "ms") return n;
  if (unit == "s") return n * 1e3;
  return std::nullopt;
}

TEST(PipelineTest, ElapsedTimeCountsFromTheEndOfTheHeaderSection) {
  ServerOptions o;
  // The terminal output adds the colour of the elapsed time, which is checked together with its
  // value.
  o.stdout_pty = true;
  auto s = Server::Start(o);
  auto c = Connection::Open(s->Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Send("POST /v1/produce HTTP/1.1\r\nHost: x\r\nX-Request-Id: slow\r\n"
              "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  // "100 Continue" comes once the server has the whole header section; the
  // body follows half a second later, and that wait is part of the
  // request's time.
  ASSERT_EQ(c->ReadRaw(300ms), "HTTP/1.1 100 Continue\r\n\r\n");
  // The pause starts after the interim answer was read, so a clock started at the end of the
  // header section must show at least these 500 ms.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(c->Send("[]"));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  ASSERT_TRUE(s->WaitForStdout(" 0B\x1b[0m in ", 5s)) << s->Stdout();
  const std::string out = s->Stdout();
  // The match points into the copy held in out, which therefore has to outlive it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex("\\[slow\\] [^\n]* in \x1b\\[(\\d+)m([0-9.]+)(ns|µs|ms|s)\x1b\\[0m")))
      << out;
  EXPECT_EQ(m[1], "33") << "yellow from 500 ms on";
  const std::optional<double> ms = Milliseconds(m[2], m[3]);
  ASSERT_TRUE(ms) << m[0];
  // There is no upper bound, since a busy machine may take longer than the pause.
  EXPECT_GE(*ms, 500.0) << m[0];
}

// The Host header names another host than the request target. The log must show the target's host,
// port, path and query, and routing must use its path.
TEST(PipelineTest, AbsoluteFormIsLoggedWithItsOwnHostAndPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://example.test/health", "\"GET http://example.test/health HTTP/1.1\" from "},
      {"http://example.test:8080/ready?x=1",
       "\"GET http://example.test:8080/ready?x=1 HTTP/1.1\" from "},
  };
  auto s = Server::Start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [target, want] = cases[i];
    SCOPED_TRACE(target);
    // The request is written by hand on a raw connection, so the target and the Host header can
    // disagree.
    auto c = Connection::Open(s->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET " + target + " HTTP/1.1\r\nHost: other.test\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::vector<std::string> lines = LogLines(*s, i + 1);
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_NE(lines[i].find(want), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace catalogue::e2e::pipeline_test
