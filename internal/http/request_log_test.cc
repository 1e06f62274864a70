/*
 * Checks the request log in two layers: first the functions that build the two halves of a line,
 * on plain strings, then the whole stage around a small handler with its output captured through a
 * file descriptor. The stage does not write a finished line at once but posts a flush to the
 * executor, so the captured text is read only after that work has run.
 */
#include "internal/http/request_log.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <regex>

#include "internal/http/pipeline_testing.h"

namespace catalogue::http {
namespace {

using namespace std::chrono_literals;
using testing::Answering;
using testing::CapturedFd;
using testing::MakeRequest;
using testing::Serve;

// The id is set by hand because no request-id stage runs here; the expected lines below are
// spelled out from these values.
Request SampleRequest() {
  Request r = MakeRequest("POST", "/v1/produce/?a=1&b=%20", {{"Host", "example.com:3000"}});
  r.request_id = "abc";
  r.remote_addr = "1.2.3.4:5678";
  return r;
}

// The first half of the line for r, written over a buffer that held
// something else.
std::string LineStart(const Request& r, bool colour) {
  // Starts non-empty so that a LogLineStart that appended instead of overwriting would fail the
  // comparisons.
  std::string line = "left over from the last request";
  LogLineStart(line, r, colour);
  return line;
}

TEST(RequestLogLineTest, StartPlain) {
  Request r = SampleRequest();
  EXPECT_EQ(LineStart(r, false),
            "[abc] \"POST http://example.com:3000/v1/produce/?a=1&b=%20 HTTP/1.1\" from "
            "1.2.3.4:5678 - ");
  r.request_id.clear();
  r.version = 10;
  r.host.clear();
  EXPECT_EQ(LineStart(r, false),
            "\"POST http:///v1/produce/?a=1&b=%20 HTTP/1.0\" from "
            "1.2.3.4:5678 - ");
}

TEST(RequestLogLineTest, AbsoluteFormShowsItsPathAndQueryBehindItsHost) {
  // The host in the target wins over the Host header, other.test. The last target has no path, and
  // the line must not invent one.
  const std::pair<std::string, std::string> cases[] = {
      {"http://example.test/health", "\"GET http://example.test/health HTTP/1.1\" "},
      {"http://example.test:8080/a?b=c", "\"GET http://example.test:8080/a?b=c HTTP/1.1\" "},
      {"http://example.test", "\"GET http://example.test HTTP/1.1\" "},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    Request r = MakeRequest("GET", target, {{"Host", "other.test"}});
    EXPECT_NE(LineStart(r, false).find(want), std::string::npos) << LineStart(r, false);
  }
}

TEST(RequestLogLineTest, StartColoured) {
  Request r = SampleRequest();
  // The trailing spaces lie inside the coloured pieces, and the closing quote shares the URL's
  // colour. From "from" onwards the line is uncoloured.
  EXPECT_EQ(LineStart(r, true),
            "\x1b[33m[abc] \x1b[0m"
            "\x1b[36m\"\x1b[0m"
            "\x1b[35;1mPOST \x1b[0m"
            "\x1b[36mhttp://example.com:3000/v1/produce/?a=1&b=%20 HTTP/1.1\" \x1b[0m"
            "from 1.2.3.4:5678 - ");
}

TEST(RequestLogLineTest, EndPlain) {
  std::string line = "x ";
  // The text already in the line must survive, since this half is appended to the first.
  AppendLogLineEnd(line, 201, 0, 1503us, false);
  EXPECT_EQ(line, "x 201 0B in 1.503ms");
  line.clear();
  AppendLogLineEnd(line, 0, 0, 950ns, false);
  EXPECT_EQ(line, "000 0B in 950ns");
  line.clear();
  // The status is padded to three digits but the size is not; 63250 ms is one minute and 3.25 s.
  AppendLogLineEnd(line, 5, 12345, 63250ms, false);
  EXPECT_EQ(line, "005 12345B in 1m3.25s");
}

TEST(RequestLogLineTest, EndColours) {
  struct Case {
    int status;
    std::chrono::nanoseconds elapsed;
    std::string_view status_sgr;
    std::string_view elapsed_sgr;
  };
  // The rows sit on both sides of each limit: 199 and 200, 299 and 300, 399 and 400, 499 and 500
  // for the status, and one nanosecond below 500 ms and 5 s against the limits themselves. A value
  // equal to a limit takes the next colour.
  const Case cases[] = {
      {0, 0ns, "34;1", "32"},     {199, 499999999ns, "34;1", "32"},
      {200, 500ms, "32;1", "33"}, {299, 4999999999ns, "32;1", "33"},
      {300, 5s, "36;1", "31"},    {399, 1h, "36;1", "31"},
      {400, 1ms, "33;1", "32"},   {499, 1ms, "33;1", "32"},
      {500, 1ms, "31;1", "32"},   {599, 1ms, "31;1", "32"},
  };
  for (const Case& c : cases) {
    std::string line;
    AppendLogLineEnd(line, c.status, 17, c.elapsed, true);
    // Stops after the sequence that opens the elapsed time, as the duration's text differs by row;
    // the ends_with check covers its reset.
    std::string want = fmt::format("\x1b[{}m{:03d}\x1b[0m\x1b[34;1m 17B\x1b[0m in \x1b[{}m",
                                   c.status_sgr, c.status, c.elapsed_sgr);
    EXPECT_EQ(line.substr(0, want.size()), want) << c.status;
    EXPECT_TRUE(line.ends_with("\x1b[0m")) << line;
  }
}

// Runs SampleRequest() through the stage around inner; returns the answer
// and what the stage wrote to its output.
std::pair<Response, std::string> LogOne(bool colour, Handler inner,
                                        Request::Clock::duration sinceHeader = {}) {
  // Declared before the logger, so it is destroyed after it and the descriptor stays valid for as
  // long as the logger exists.
  CapturedFd out;
  logging::PlainLogger logger(out.Fd());
  Request r = SampleRequest();
  // Moving the start back makes the request look older without sleeping, since the stage logs the
  // current time minus received.
  r.received -= sinceHeader;
  // The thread's batch holds a bare pointer to the logger, so the line has to be flushed before
  // this function returns and the logger is gone.
  Response res = Serve(RequestLogStage(logger, colour), std::move(inner), r);
  return {std::move(res), out.Text()};
}

TEST(RequestLogStageTest, OneLineBuiltFromTheRequestAsItArrived) {
  auto [res, text] = LogOne(false, Answering([](Request& req) {
                              // Changes made after the stage has run do not reach the line.
                              req.request_id = "changed";
                              req.remote_addr = "changed";
                              return Response{.status = 201, .header = {}, .body = "hello"};
                            }));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "hello");
  // The date, time and duration change from run to run, so they are matched by pattern.
  // regex_match must cover the whole text, so a second line or a missing newline fails.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[abc\] "POST )"
                       R"(http://example\.com:3000/v1/produce/\?a=1&b=%20 HTTP/1\.1" from )"
                       R"(1\.2\.3\.4:5678 - 201 5B in [0-9.]+(ns|µs|ms|s)\n)")))
      << text;
}

TEST(RequestLogStageTest, RecordedStatusAndBodySize) {
  struct Case {
    Response answer;
    std::string want;
  };
  // The logged number comes from RecordedStatus(): an empty answer stays 000, but a body with
  // status 0 is logged as 200. The status in the answer itself remains 0 in both cases.
  const Case cases[] = {
      {Response{}, " - 000 0B in "},
      {Response{.status = 404, .header = {}, .body = "abc"}, " - 404 3B in "},
      {Response{.status = 0, .header = {}, .body = "abcde"}, " - 200 5B in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto [res, text] = LogOne(false, Answering([&](Request&) { return c.answer; }));
    EXPECT_EQ(res.status, c.answer.status) << "the answer passes through unchanged";
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
}

TEST(RequestLogStageTest, NothingAnsweredIsLoggedAsZero) {
  auto [res, text] = LogOne(true, Answering([](Request&) { return Response{}; }));
  EXPECT_EQ(res.status, 0);
  // Status 0 is below 200 and so takes "34;1"; "32" holds as long as the answer took less than 500
  // ms.
  EXPECT_NE(text.find("\x1b[34;1m000\x1b[0m\x1b[34;1m 0B\x1b[0m in \x1b[32m"), std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(RequestLogStageTest, ElapsedTimeCountsFromTheEndOfTheHeaderSection) {
  // The body took 1.5 s to arrive after the header: that time is the
  // request's, although the stage itself ran only now.
  auto [res, text] = LogOne(true, Answering([](Request&) { return Response{}; }), 1500ms);
  std::smatch m;
  // 1.5 s falls between 500 ms and 5 s, hence colour 33 and a value in seconds. The assertion
  // stops the test here on a mismatch, because m[1] is read next.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("in \x1b\\[33m([0-9.]+)s\x1b\\[0m\n$")))
      << text;
  // A lower bound only: the stage's own running time is added to the 1.5 s.
  EXPECT_GE(std::stod(m[1]), 1.5);
}

// Waits for one turn of the io_context, so that other coroutines run.
boost::asio::awaitable<void> YieldOnce() {
  // Posting puts the rest of this coroutine behind the work already queued on the executor, which
  // lets the other request start.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

TEST(RequestLogStageTest, RequestsInterleavedOnOneThreadKeepTheirOwnLines) {
  // Handlers are coroutines: while one waits, the stage starts the line of
  // another request on the same thread.
  CapturedFd out;
  logging::PlainLogger logger(out.Fd());
  // Both requests go through this one handler, so a line buffer kept in the stage instead of the
  // request would be overwritten by the second.
  const Handler handler =
      RequestLogStage(logger, false)([](Request& r) -> boost::asio::awaitable<Response> {
        co_await YieldOnce();
        co_await YieldOnce();
        // The status depends on the id, so a line that joined one request's start to the other's
        // end would be noticed.
        co_return Response{.status = r.request_id == "first" ? 201 : 202, .header = {}, .body = {}};
      });
  // Both requests must outlive run(): the coroutines hold references to them while suspended.
  Request first = SampleRequest();
  first.request_id = "first";
  Request second = SampleRequest();
  second.request_id = "second";
  second.method = "GET";
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, handler(first), boost::asio::detached);
  boost::asio::co_spawn(ioc, handler(second), boost::asio::detached);
  // Returns when no work is left, so both coroutines and the posted flush are done before the text
  // is read.
  ioc.run();
  const std::string text = out.Text();
  EXPECT_NE(text.find("[first] \"POST http://"), std::string::npos) << text;
  EXPECT_NE(text.find("[second] \"GET http://"), std::string::npos) << text;
  // [^\n]* cannot cross a line end, so the start and the status must belong to the same line.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[first\] "POST [^\n]* - 201 0B in )")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[second\] "GET [^\n]* - 202 0B in )")))
      << text;
}

}  // namespace
}  // namespace catalogue::http
