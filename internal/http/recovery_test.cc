#include "internal/http/recovery.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/http/middleware.h"
#include "internal/http/pipeline_testing.h"
#include "internal/http/request_log.h"
#include "internal/produce/models.h"

namespace http {
namespace {

using testing::CapturedFd;
using testing::FakeWriter;
using testing::MakeRequest;

// Not inlined, so its name shows in the stack the error captures.
[[gnu::noinline]] void throwPriceErrorForTest() {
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

// The pipeline's last stages in their order: log, recovery, fixed headers,
// then the handler.
struct Pipeline {
  CapturedFd out;
  CapturedFd err;
  logging::PlainLogger log{out.Fd()};

  FakeWriter Serve(Handler inner) {
    Handler h = setResponseHeaders(fixedResponseHeaders())(std::move(inner));
    h = recoveryStage(err.Fd(), false)(std::move(h));
    h = requestLogStage(log, false)(std::move(h));
    FakeWriter w;
    Request r = MakeRequest("POST", "/v1/produce");
    h(w, r);
    return w;
  }
};

TEST(RecoveryStageTest, ExceptionBecomes500WithReport) {
  struct Case {
    std::function<void(ResponseWriter&)> fail;
    std::string wantHead;
    int wantStatus;
    std::string wantBody;
    std::string wantLog;
  };
  const Case cases[] = {
      {[](ResponseWriter&) { throw std::runtime_error("boom"); }, kPlainHead, 500, "",
       " - 500 0B in "},
      {[](ResponseWriter&) { throw 42; }, "\n panic: unknown exception\n \n", 500, "",
       " - 500 0B in "},
      // A status or body written before the failure stands.
      {[](ResponseWriter& w) {
         w.WriteHeader(201);
         throw std::logic_error("boom");
       },
       kPlainHead, 201, "", " - 201 0B in "},
      {[](ResponseWriter& w) {
         w.Write("ab");
         throw std::runtime_error("boom");
       },
       kPlainHead, 200, "ab", " - 200 2B in "},
  };
  for (const Case& c : cases) {
    Pipeline p;
    FakeWriter w = p.Serve([&](ResponseWriter& rw, Request&) { c.fail(rw); });
    EXPECT_EQ(w.status, c.wantStatus);
    EXPECT_EQ(w.body, c.wantBody);
    EXPECT_EQ(w.header["Content-Type"], "application/json");
    EXPECT_EQ(w.header["Access-Control-Allow-Origin"], "*");
    EXPECT_TRUE(p.err.Text().starts_with(c.wantHead)) << p.err.Text();
    EXPECT_NE(p.out.Text().find(c.wantLog), std::string::npos) << p.out.Text();
  }
}

TEST(RecoveryStageTest, PriceErrorReportsTheStackWhereItWasThrown) {
  Pipeline p;
  FakeWriter w = p.Serve([](ResponseWriter&, Request&) { throwPriceErrorForTest(); });
  EXPECT_EQ(w.status, 500);
  std::string report = p.err.Text();
  EXPECT_TRUE(report.starts_with("\n panic: price: \"amount\" is missing or not a number\n \n"))
      << report;
  // The stack the error captured goes through the throwing function; the
  // catch site's stack would not.
  EXPECT_NE(report.find("throwPriceErrorForTest"), std::string::npos) << report;
}

TEST(RecoveryStageTest, NoFailureNoReport) {
  Pipeline p;
  FakeWriter w = p.Serve([](ResponseWriter& rw, Request&) { rw.WriteHeader(201); });
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.writeHeaderCalls, 1);
  EXPECT_EQ(p.err.Text(), "");
}

}  // namespace
}  // namespace http
