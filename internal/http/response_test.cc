/*
 * Checks the answers built by the response writers together with the lines they log, and the
 * status text table they rely on. The escaping is tested alone first, then through EncodeJSON and
 * WriteSuccess, and then in the error answers of WriteError and WriteFailure. The tests that log
 * give a Logger the descriptor of a CapturedFd and read the text back, so the answer and the log
 * line of one call can be checked side by side. The last test counts log lines to pin down how a
 * repeated cause is throttled.
 */
#include "internal/http/response.h"

#include <gtest/gtest.h>

#include <array>

#include <boost/json/parse.hpp>

#include "internal/http/errors.h"
#include "internal/http/pipeline_testing.h"
#include "internal/http/server_state.h"
#include "internal/http/status.h"
#include "internal/http/url.h"
#include "internal/produce/decode.h"
#include "internal/produce/store.h"
#include "pkg/logging/format.h"

namespace catalogue::http {
namespace {

using testing::CapturedFd;

TEST(StatusTextTest, TableRows) {
  int rows = 0;
  // Counting over 0 to 999 pins the size of the table, so a row added or dropped fails here even
  // if its code is not among the samples below.
  for (int code = 0; code < 1000; ++code) {
    if (StatusText(code)) ++rows;
  }
  EXPECT_EQ(rows, 62);

  struct Row {
    int code;
    std::optional<std::string_view> text;
  };
  // Codes without a row must give nullopt rather than an empty text, because WriteError decides by
  // presence whether it can answer. 299, 306, 419 and 509 are gaps between known codes, while 0,
  // -400 and 600 lie outside the range of statuses.
  const Row rows_[] = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {226, "IM Used"},
      {400, "Bad Request"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {511, "Network Authentication Required"},
      {306, std::nullopt},
      {299, std::nullopt},
      {419, std::nullopt},
      {509, std::nullopt},
      {0, std::nullopt},
      {-400, std::nullopt},
      {600, std::nullopt},
  };
  for (const Row& r : rows_) EXPECT_EQ(StatusText(r.code), r.text) << r.code;
}

TEST(AppendEscapedJSONTest, TheThreeCharactersAreEscapedWhereverTheyStand) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // The inputs need not be valid JSON, since the function looks at bytes alone. Neighbouring
  // characters make the copied runs between them empty, "x&" and "&x" put the character last and
  // first, and the bytes of UTF-8 letters must pass through unchanged. Each expected escape is six
  // characters long, beginning with a backslash.
  const Case cases[] = {
      {"", ""},
      {"{}", "{}"},
      {"<", "\\u003c"},
      {"\"<>&\"", "\"\\u003c\\u003e\\u0026\""},
      {"&&<<>>", "\\u0026\\u0026\\u003c\\u003c\\u003e\\u003e"},
      {"{\"name\":\"a>b\"}", "{\"name\":\"a\\u003eb\"}"},
      {"x&", "x\\u0026"},
      {"&x", "\\u0026x"},
      {"\"caf\xc3\xa9 & cr\xc3\xa8me\"", "\"caf\xc3\xa9 \\u0026 cr\xc3\xa8me\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out = "[";
    AppendEscapedJSON(out, c.json);
    EXPECT_EQ(std::string_view(out).substr(1), c.want);
    EXPECT_EQ(out.front(), '[') << "appended, not replaced";
    // An escape is longer than the character it replaces, so the text differs from the input
    // exactly when something needed escaping.
    EXPECT_EQ(NeedsJSONEscapes(c.json), c.json != c.want);
  }
  // A long text, as a list page is: every run between the characters whole.
  std::string json;
  std::string want;
  // Run lengths go from 0 to 96 and the special characters take turns, so within 291 rounds each
  // length meets each character. Round 100, for example, adds "www" and then ">".
  for (int i = 0; i < 2000; ++i) {
    const std::string run(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
    json += run;
    want += run;
    json += "<>&"[i % 3];
    want += std::array<std::string_view, 3>{"\\u003c", "\\u003e",
                                            "\\u0026"}[static_cast<std::size_t>(i % 3)];
  }
  std::string out;
  AppendEscapedJSON(out, json);
  EXPECT_EQ(out, want);
}

TEST(EncodeJSONTest, CompactWithEscapesAndLineFeed) {
  boost::json::value v = boost::json::parse(R"({"a" : ["<b>", "x&y", 1, null]})");
  EXPECT_EQ(EncodeJSON(v), R"({"a":["\u003cb\u003e","x\u0026y",1,null]})"
                           "\n");
}

TEST(WriteSuccessTest, StatusAndBody) {
  struct Case {
    int status;
    std::optional<boost::json::value> data;
    int want_status;  // 0: none set, the server sends 200
    std::string want_body;
  };
  // Without data the body is empty and has no line feed either, while the string value ok is
  // written with its quotes and a line feed. A status of 0 is passed on as it is.
  const Case cases[] = {
      {201, std::nullopt, 201, ""},
      {0, std::nullopt, 0, ""},
      {0, boost::json::value("ok"), 0, "\"ok\"\n"},
      {202, boost::json::parse(R"({"n":1})"), 202, "{\"n\":1}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Response res = WriteSuccess(c.data, c.status);
    EXPECT_EQ(res.status, c.want_status);
    EXPECT_EQ(res.body, c.want_body);
    // An empty range means no fields at all: a header needed on an answer has to be set elsewhere.
    EXPECT_EQ(res.header.begin(), res.header.end()) << "no header of its own";
  }
}

TEST(WriteErrorTest, LogsMessageAndAnswersWithTheReasonPhrase) {
  // The text holds the three escaped characters and the word json. The log must show it as
  // written, and the word serves below as the mark that would betray the cause in a body.
  const errors::Error cause{"json: unexpected end of input <&>"};
  struct Case {
    std::optional<errors::Error> err;
    int status;
    std::string want_logged;
    std::string want_body;
  };
  const Case cases[] = {
      {cause, 400, "request failed: json: unexpected end of input <&>",
       "{\"message\":\"Bad Request\"}\n"},
      {cause, 500, "request failed: json: unexpected end of input <&>",
       "{\"message\":\"Internal Server Error\"}\n"},
      {std::nullopt, 418, "request failed: unknown error occurred",
       "{\"message\":\"I'm a teapot\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    CapturedFd log;
    // A new logger for each case also means a new throttle, so the second case is not affected by
    // the first, which has the same cause.
    logging::Logger logger(logging::Level::Debug, log.Fd());
    errors::Result<Response> res = WriteError(logger, c.err, c.status);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.want_body);
    std::string logged = log.Text();
    EXPECT_NE(logged.find("level=error"), std::string::npos) << logged;
    // The expected text goes through the logger's own Quote, so the test need not repeat the
    // quoting rules.
    EXPECT_NE(logged.find(logging::Quote(c.want_logged)), std::string::npos) << logged;
    // The cause stays in the log, never in the answer.
    EXPECT_EQ(res->body.find("json"), std::string::npos);
  }
}

TEST(WriteErrorTest, UnrecognizedCodeAnswersAndLogsNothing) {
  // 0 is refused here although WriteSuccess accepts it, because it has no reason phrase. The
  // phrase is looked up before the throttle is asked, so a refused code leaves the log empty.
  for (int code : {299, 306, 0, 600}) {
    SCOPED_TRACE(code);
    CapturedFd log;
    logging::Logger logger(logging::Level::Debug, log.Fd());
    errors::Result<Response> res = WriteError(logger, errors::Error("boom"), code);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error() == ErrUnrecognizedCode) << res.error();
    EXPECT_EQ(log.Text(), "");
  }
}

TEST(WriteErrorTest, LevelAboveErrorStillAnswers) {
  CapturedFd log;
  // With the threshold above Error the line is dropped, but the body is built after the logging
  // step and does not depend on it.
  logging::Logger logger(logging::Level::Fatal, log.Fd());
  errors::Result<Response> res = WriteError(logger, std::nullopt, 400);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"message\":\"Bad Request\"}\n");
  EXPECT_EQ(log.Text(), "");
}

// The failures the handlers meet, each answered by its code alone.
TEST(WriteFailureTest, CodeDecidesStatusAndBodyAndTheMessageIsLogged) {
  // The wrapped errors show that the status follows the code of the error inside. The two 503 rows
  // differ in the body because the outcome member is chosen by errors::Is and not by the code. An
  // error made without a code answers 500.
  const struct {
    const char* name;
    errors::Error err;
    int status;
    const char* body;
  } cases[] = {
      {"a body too large", ErrBodyTooLarge, 400, "{\"message\":\"Bad Request\"}\n"},
      {"an undecodable body", produce::ErrNotList, 400, "{\"message\":\"Bad Request\"}\n"},
      {"a bad cursor", produce::ErrBadCursor, 400, "{\"message\":\"Bad Request\"}\n"},
      {"a bad query escape", ErrMalformedTarget, 400, "{\"message\":\"Bad Request\"}\n"},
      {"a stored code", produce::ErrItemExists, 500, "{\"message\":\"Internal Server Error\"}\n"},
      {"no such item", produce::ErrItemNotFound, 404, "{\"message\":\"Not Found\"}\n"},
      {"a store that failed",
       errors::Wrap(produce::ErrStoreUnavailable, "store unavailable: redis: gone"), 503,
       "{\"message\":\"Service Unavailable\"}\n"},
      {"a write whose outcome is unknown",
       errors::Wrap(produce::ErrOutcomeUnknown, "store unavailable: redis: no reply"), 503,
       "{\"message\":\"Service Unavailable\",\"outcome\":\"unknown\"}\n"},
      {"a precondition", errors::Error("stale", errors::ErrorCode::kFailedPrecondition), 412,
       "{\"message\":\"Precondition Failed\"}\n"},
      {"no credentials", errors::Error("who", errors::ErrorCode::kUnauthenticated), 401,
       "{\"message\":\"Unauthorized\"}\n"},
      {"an error without a code", errors::Error("boom"), 500,
       "{\"message\":\"Internal Server Error\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFd log;
    logging::Logger logger(logging::Level::Debug, log.Fd());
    const Response res = WriteFailure(logger, c.err);
    EXPECT_EQ(res.status, c.status);
    // Asks the table directly as well, so a failure here tells a wrong row from a wrong answer.
    EXPECT_EQ(StatusOf(c.err.Code()), c.status);
    EXPECT_EQ(res.body, c.body);
    const std::string logged = log.Text();
    // For a wrapped error the logged message is the outer text, with the store's reason in it,
    // which the body leaves out.
    EXPECT_NE(logged.find(logging::Quote("request failed: " + c.err.Message())), std::string::npos)
        << logged;
  }
}

// A flood of one cause (every 503 of an outage) is bounded with a summary;
// another cause and the answers are unaffected.
TEST(WriteErrorTest, RepeatedCauseIsBoundedWithASummary) {
  using namespace std::chrono_literals;
  CapturedFd log;
  // An hour for refill and summary is far longer than the test runs, so the counts below are
  // exact: 20 of the 50 lines are written and 30 are held back.
  logging::Logger logger(logging::Level::Error, log.Fd(),
                         {.burst = 20, .refill = 1h, .summary_interval = 1h});
  for (int i = 0; i < 50; ++i) {
    // One cause although the port differs.
    const errors::Error outage("store unavailable: connect 127.0.0.1:" + std::to_string(6000 + i) +
                               ": Connection refused");
    errors::Result<Response> res = WriteError(logger, outage, 503);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, "{\"message\":\"Service Unavailable\"}\n");
  }
  // A different cause has a burst of its own, so its line is written in full although the first
  // cause has used up its twenty. It follows the flood to prove that.
  ASSERT_TRUE(WriteError(logger, errors::Error("record already exists"), 500).has_value());
  // Writes out the summary still pending, which would otherwise wait for the interval.
  logger.FlushSuppressed();
  const std::string logged = log.Text();
  // Counts the places where the text occurs. Starting each search text with msg=" keeps "1 more"
  // from matching the end of a larger number such as "21 more".
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = logged.find(what); at != std::string::npos; at = logged.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("msg=\"request failed: store unavailable: connect 127.0.0.1:"), 20u) << logged;
  // Ports start at 6000, so 6019 belongs to the twentieth call, the last one within the burst.
  EXPECT_EQ(count("msg=\"request failed: store unavailable: connect 127.0.0.1:6019:"), 1u)
      << "the first twenty are written in full";
  EXPECT_EQ(count("msg=\"request failed: record already exists\"\n"), 1u) << logged;
  // The 30 lines held back are reported in two summaries, 1 here and 29 below.
  EXPECT_EQ(count("msg=\"1 more request failed lines like the last one suppressed\"\n"), 1u)
      << logged;
  EXPECT_EQ(count("msg=\"29 more request failed lines like the last one suppressed\"\n"), 1u)
      << logged;
}

}  // namespace
}  // namespace catalogue::http
