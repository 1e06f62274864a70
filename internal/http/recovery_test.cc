#include "internal/http/recovery.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

#include "internal/http/health.h"
#include "internal/http/middleware.h"
#include "internal/http/pipeline_testing.h"
#include "internal/http/request_log.h"
#include "internal/http/router.h"
#include "internal/http/server_testing.h"
#include "internal/produce/models.h"
#include "tests/e2e/harness.h"

namespace http {
namespace {

using testing::Answering;
using testing::CapturedFd;
using testing::MakeRequest;

// Not inlined, so its name shows in the stack the error captures.
[[gnu::noinline]] void ThrowPriceErrorForTest() {
  throw produce::PriceError("price: \"amount\" is missing or not a number");
}

const char kPlainHead[] = "\n panic: boom\n \n";

TEST(FailureReportTest, Layout) {
  boost::stacktrace::stacktrace stack;
  ASSERT_FALSE(stack.empty());
  std::string plain = FailureReport("boom", stack, false);
  ASSERT_TRUE(plain.starts_with(kPlainHead)) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // The innermost function comes first, marked; the others are indented.
  std::string_view frames = std::string_view(plain).substr(sizeof kPlainHead - 1);
  EXPECT_TRUE(frames.starts_with(" -> ")) << plain;
  EXPECT_NE(frames.find("\n    "), std::string_view::npos) << plain;
  EXPECT_TRUE(plain.ends_with("\n"));

  std::string coloured = FailureReport("boom", stack, true);
  EXPECT_TRUE(coloured.starts_with("\n\x1b[31;1m panic: \x1b[0m\x1b[35;1mboom\x1b[0m\n \n"))
      << coloured;
}

TEST(FailureReportTest, EmptyStackLeavesTheHead) {
  EXPECT_EQ(FailureReport("boom", boost::stacktrace::stacktrace(0, 0), false), kPlainHead);
}

// The pipeline's last stages in their order: log, fixed headers, recovery,
// then the handler.
struct Pipeline {
  CapturedFd out;
  CapturedFd err;
  logging::PlainLogger log{out.Fd()};
  Request request = MakeRequest("POST", "/v1/produce");

  Response Serve(Handler inner) {
    Handler h = RecoveryStage(err.Fd(), false)(std::move(inner));
    h = SetResponseHeaders(FixedResponseHeaders())(std::move(h));
    h = RequestLogStage(log, false)(std::move(h));
    return testing::AwaitAnswer(h, request);
  }
};

// Throws after the handler has waited once, so the failure unwinds out of a
// resumed coroutine.
boost::asio::awaitable<Response> ThrowAfterWaiting(Request&) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  throw std::runtime_error("boom");
}

TEST(RecoveryStageTest, ExceptionBecomes500WithReport) {
  struct Case {
    std::string name;
    Handler fail;
    std::string wantHead;
  };
  const Case cases[] = {
      {"runtime_error", Answering([](Request&) -> Response { throw std::runtime_error("boom"); }),
       kPlainHead},
      {"not an exception", Answering([](Request&) -> Response { throw 42; }),
       "\n panic: unknown exception\n \n"},
      {"after a wait", ThrowAfterWaiting, kPlainHead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    Response res = p.Serve(c.fail);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.header.begin(), res.header.end());
    // The fixed headers go out on the failure's answer too.
    EXPECT_NE(res.preset, nullptr);
    EXPECT_TRUE(p.err.Text().starts_with(c.wantHead)) << p.err.Text();
    EXPECT_NE(p.out.Text().find(" - 500 0B in "), std::string::npos) << p.out.Text();
  }
}

TEST(RecoveryStageTest, PriceErrorReportsTheStackWhereItWasThrown) {
  Pipeline p;
  Response res = p.Serve(Answering([](Request&) -> Response {
    ThrowPriceErrorForTest();
    return {};
  }));
  EXPECT_EQ(res.status, 500);
  std::string report = p.err.Text();
  EXPECT_TRUE(report.starts_with("\n panic: price: \"amount\" is missing or not a number\n \n"))
      << report;
  // The stack the error captured goes through the throwing function; the
  // catch site's stack would not.
  EXPECT_NE(report.find("ThrowPriceErrorForTest"), std::string::npos) << report;
}

TEST(RecoveryStageTest, NoFailureNoReport) {
  Pipeline p;
  Response res = p.Serve(
      Answering([](Request&) { return Response{.status = 201, .header = {}, .body = "kept"}; }));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "kept");
  EXPECT_EQ(p.err.Text(), "");
  EXPECT_NE(p.out.Text().find(" - 201 4B in "), std::string::npos) << p.out.Text();
}

// What a client of the server core sees of a recovered failure.
TEST(RecoveryStageTest, FailedHandlerAnswers500WithTheFixedHeadersAndTheConnectionGoesOn) {
  CapturedFd err;
  Router router;
  router.Use(SetResponseHeaders(FixedResponseHeaders()));
  router.Use(RecoveryStage(err.Fd(), false));
  router.Get("/throw", ThrowAfterWaiting);
  router.Get("/health", HandleHealth);
  testing::RunningServer s(router.Chain());
  auto c = e2e::Connection::Open(s.Port());
  ASSERT_TRUE(c);

  auto failed = testing::Exchange(*c, testing::GetRequest("/throw"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "");
  EXPECT_EQ(failed->Header("Content-Length"), "0");
  EXPECT_EQ(failed->Header("Content-Type"), "application/json");
  EXPECT_EQ(failed->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(failed->Header("Connection"));

  auto next = testing::Exchange(*c, testing::GetRequest("/health"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_TRUE(err.Text().starts_with(kPlainHead)) << err.Text();
}

}  // namespace
}  // namespace http
