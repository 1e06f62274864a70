#include "internal/http/request_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/http/pipeline_testing.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::CapturedFd;
using testing::FakeWriter;
using testing::MakeRequest;
using testing::Serve;

Request sampleRequest() {
  Request r = MakeRequest("POST", "/v1/produce/?a=1&b=%20", {{"Host", "example.com:3000"}});
  r.requestID = "abc";
  r.remoteAddr = "1.2.3.4:5678";
  return r;
}

TEST(RequestLogLineTest, StartPlain) {
  Request r = sampleRequest();
  EXPECT_EQ(LogLineStart(r, false),
            "[abc] \"POST http://example.com:3000/v1/produce/?a=1&b=%20 HTTP/1.1\" from "
            "1.2.3.4:5678 - ");
  r.requestID.clear();
  r.version = 10;
  r.host.clear();
  EXPECT_EQ(LogLineStart(r, false),
            "\"POST http:///v1/produce/?a=1&b=%20 HTTP/1.0\" from "
            "1.2.3.4:5678 - ");
}

TEST(RequestLogLineTest, StartColoured) {
  Request r = sampleRequest();
  EXPECT_EQ(LogLineStart(r, true),
            "\x1b[33m[abc] \x1b[0m"
            "\x1b[36m\"\x1b[0m"
            "\x1b[35;1mPOST \x1b[0m"
            "\x1b[36mhttp://example.com:3000/v1/produce/?a=1&b=%20 HTTP/1.1\" \x1b[0m"
            "from 1.2.3.4:5678 - ");
}

TEST(RequestLogLineTest, EndPlain) {
  std::string line = "x ";
  AppendLogLineEnd(line, 201, 0, 1503us, false);
  EXPECT_EQ(line, "x 201 0B in 1.503ms");
  line.clear();
  AppendLogLineEnd(line, 0, 0, 950ns, false);
  EXPECT_EQ(line, "000 0B in 950ns");
  line.clear();
  AppendLogLineEnd(line, 5, 12345, 63250ms, false);
  EXPECT_EQ(line, "005 12345B in 1m3.25s");
}

TEST(RequestLogLineTest, EndColours) {
  struct Case {
    int status;
    std::chrono::nanoseconds elapsed;
    std::string_view statusSGR;
    std::string_view elapsedSGR;
  };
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
    std::string want = fmt::format("\x1b[{}m{:03d}\x1b[0m\x1b[34;1m 17B\x1b[0m in \x1b[{}m",
                                   c.statusSGR, c.status, c.elapsedSGR);
    EXPECT_EQ(line.substr(0, want.size()), want) << c.status;
    EXPECT_TRUE(line.ends_with("\x1b[0m")) << line;
  }
}

TEST(RecordedResponseTest, FirstStatusAndByteCount) {
  struct Case {
    std::function<void(ResponseWriter&)> write;
    int wantStatus;
    std::size_t wantBytes;
  };
  const Case cases[] = {
      {[](ResponseWriter&) {}, 0, 0},
      {[](ResponseWriter& w) { w.WriteHeader(201); }, 201, 0},
      {[](ResponseWriter& w) {
         w.WriteHeader(404);
         w.WriteHeader(500);
         w.Write("abc");
       },
       404, 3},
      {[](ResponseWriter& w) {
         w.Write("ab");
         w.WriteHeader(500);
         w.Write("cde");
       },
       200, 5},
      {[](ResponseWriter& w) { w.Write(""); }, 200, 0},
  };
  for (const Case& c : cases) {
    FakeWriter real;
    RecordedResponse recorded(real);
    recorded.Header().set("X-Test", "1");
    c.write(recorded);
    EXPECT_EQ(recorded.Status(), c.wantStatus);
    EXPECT_EQ(recorded.Bytes(), c.wantBytes);
    EXPECT_EQ(real.body.size(), c.wantBytes) << "passed through";
    EXPECT_EQ(real.header["X-Test"], "1");
  }
}

// Runs sampleRequest() through the stage around inner; returns the writer
// and what the stage wrote to its output.
std::pair<FakeWriter, std::string> logOne(bool colour, Handler inner) {
  CapturedFd out;
  logging::PlainLogger logger(out.Fd());
  Request r = sampleRequest();
  FakeWriter w;
  Serve(requestLogStage(logger, colour), std::move(inner), w, r);
  return {std::move(w), out.Text()};
}

TEST(RequestLogStageTest, OneLineBuiltFromTheRequestAsItArrived) {
  auto [w, text] = logOne(false, [](ResponseWriter& rw, Request& req) {
    // Changes made after the stage has run do not reach the line.
    req.requestID = "changed";
    req.remoteAddr = "changed";
    rw.WriteHeader(201);
    rw.Write("hello");
  });
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "hello");
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[abc\] "POST )"
                       R"(http://example\.com:3000/v1/produce/\?a=1&b=%20 HTTP/1\.1" from )"
                       R"(1\.2\.3\.4:5678 - 201 5B in [0-9.]+(ns|µs|ms|s)\n)")))
      << text;
}

TEST(RequestLogStageTest, NothingWrittenIsLoggedAsZero) {
  auto [w, text] = logOne(true, [](ResponseWriter&, Request&) {});
  EXPECT_FALSE(w.status.has_value());
  EXPECT_NE(text.find("\x1b[34;1m000\x1b[0m\x1b[34;1m 0B\x1b[0m in \x1b[32m"), std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace http
