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
#include "internal/produce/decode.h"
#include "pkg/stacktrace/traced_error.h"
#include "tests/e2e/harness.h"

namespace catalogue::http {
namespace {

using testing::Answering;
using testing::CapturedFd;
using testing::MakeRequest;

// Not inlined, so their names show in the stack the error captures.
[[gnu::noinline]] void ThrowPriceErrorForTest() {
  throw produce::PriceError("price: \"amount\" is missing or not a number");
}
[[gnu::noinline]] void ThrowTracedErrorForTest() { throw stacktrace::TracedError("traced boom"); }
[[gnu::noinline]] void ThrowTracedErrorElsewhereForTest() {
  throw stacktrace::TracedError("traced boom");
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
// then the handler. The levelled logger writes the reports to err.
struct Pipeline {
  explicit Pipeline(logging::Level threshold = logging::Level::Debug,
                    logging::Throttle::Options bounds = {})
      : logger(std::make_shared<logging::Logger>(threshold, err.Fd(), bounds)) {}

  CapturedFd out;
  CapturedFd err;
  logging::PlainLogger log{out.Fd()};
  std::shared_ptr<logging::Logger> logger;
  Request request = MakeRequest("POST", "/v1/produce");

  Response Serve(Handler inner) {
    Handler h = RecoveryStage(logger, false)(std::move(inner));
    h = SetResponseHeaders(FixedResponseHeaders())(std::move(h));
    h = RequestLogStage(log, false)(std::move(h));
    return testing::AwaitAnswer(h, request);
  }
};

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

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
    std::string want_head;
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
    EXPECT_TRUE(p.err.Text().starts_with(c.want_head)) << p.err.Text();
    EXPECT_NE(p.out.Text().find(" - 500 0B in "), std::string::npos) << p.out.Text();
  }
}

TEST(RecoveryStageTest, TracedErrorsReportTheStackWhereTheyWereThrown) {
  struct Case {
    std::string name;
    void (*raise)();
    std::string head;
    std::string thrower;
  };
  const Case cases[] = {
      {"a price failure", ThrowPriceErrorForTest,
       "\n panic: price: \"amount\" is missing or not a number\n \n", "ThrowPriceErrorForTest"},
      {"any traced failure", ThrowTracedErrorForTest, "\n panic: traced boom\n \n",
       "ThrowTracedErrorForTest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    Response res = p.Serve(Answering([&](Request&) -> Response {
      c.raise();
      return {};
    }));
    EXPECT_EQ(res.status, 500);
    std::string report = p.err.Text();
    EXPECT_TRUE(report.starts_with(c.head)) << report;
    // The stack the error captured goes through the throwing function; the
    // catch site's stack would not.
    EXPECT_NE(report.find(c.thrower), std::string::npos) << report;
  }
}

// A report is at level error: below it nothing is written, and the answer
// is the same.
TEST(RecoveryStageTest, ReportsFollowTheLogLevel) {
  struct Case {
    logging::Level threshold;
    bool written;
  };
  const Case cases[] = {{logging::Level::Panic, false},
                        {logging::Level::Fatal, false},
                        {logging::Level::Error, true},
                        {logging::Level::Trace, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.threshold));
    Pipeline p(c.threshold);
    Response res = p.Serve(Answering([](Request&) -> Response {
      ThrowTracedErrorForTest();
      return {};
    }));
    EXPECT_EQ(res.status, 500);
    if (c.written) {
      EXPECT_TRUE(p.err.Text().starts_with("\n panic: traced boom\n \n")) << p.err.Text();
    } else {
      EXPECT_EQ(p.err.Text(), "");
    }
  }
}

// Beyond a burst of reports from one site, the rest are counted in a summary
// line; another site has a burst of its own, and a failure that differs only
// in the numbers of its description is of the same site.
TEST(RecoveryStageTest, ReportsAreBoundedPerSite) {
  using namespace std::chrono_literals;
  Pipeline p(logging::Level::Error, {.burst = 3, .refill = 1h, .summary_interval = 1h});
  auto fail = [&](void (*raise)()) {
    EXPECT_EQ(p.Serve(Answering([&](Request&) -> Response {
                 raise();
                 return {};
               })).status,
              500);
  };
  for (int i = 0; i < 7; ++i) fail(ThrowTracedErrorForTest);
  for (int i = 0; i < 4; ++i) fail(ThrowTracedErrorElsewhereForTest);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(p.Serve(Answering([&](Request&) -> Response {
                 throw std::runtime_error("bad item " + std::to_string(i * 1000));
               })).status,
              500);
  }
  p.logger->FlushSuppressed();
  const std::string err = p.err.Text();
  EXPECT_EQ(Count(err, "\n panic: traced boom\n"), 6u) << err;
  EXPECT_EQ(Count(err, "ThrowTracedErrorForTest"), 3u) << err;
  EXPECT_EQ(Count(err, "ThrowTracedErrorElsewhereForTest"), 3u) << err;
  EXPECT_EQ(Count(err, "\n panic: bad item "), 3u) << err;
  // The first refusal of each site is summarised at once, the rest at the
  // flush: 7-3 = 1+3, 4-3 = 1, 5-3 = 1+1.
  EXPECT_EQ(Count(err, "level=error msg=\"1 more failure reports like the last one suppressed\"\n"),
            4u)
      << err;
  EXPECT_EQ(Count(err, "level=error msg=\"3 more failure reports like the last one suppressed\"\n"),
            1u)
      << err;
  EXPECT_EQ(Count(err, "suppressed"), 5u) << err;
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
  router.Use(
      RecoveryStage(std::make_shared<logging::Logger>(logging::Level::Error, err.Fd()), false));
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
}  // namespace catalogue::http
