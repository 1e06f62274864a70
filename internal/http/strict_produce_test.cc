/*
 * Checks the strict answers at three levels: the media type test alone, the Content-Type gate
 * around a stub handler, and the whole add handler against an in-memory catalogue. The first three
 * tests run tables of cases, and those that log build a fresh log capture for each case, so one
 * case's lines cannot satisfy another. The add handler is called directly, without the gate, so
 * its requests carry no Content-Type. The last test reads the records back to check the stored
 * amounts.
 */
#include "internal/http/strict_produce.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/http/pipeline_testing.h"
#include "internal/http/server_state.h"
#include "internal/http/strict_answers.h"
#include "internal/produce/item.h"

namespace catalogue::http {
namespace {

using testing::CapturedFd;
using testing::MakeRequest;
using testing::RunAwaitable;
using Catalogue = testing::MemoryCatalogue;

TEST(StrictAnswersTest, JSONMediaTypes) {
  struct Case {
    std::string value;
    bool json, merge_patch;  // accepted without and with merge_patch
  };
  // The near misses, such as "application/jsonx" and "application/json-seq", fail if the
  // comparison ever becomes a prefix match. The row with spaces around the type needs the trimming
  // on both sides of it.
  const Case cases[] = {
      {"application/json", true, true},
      {"Application/JSON", true, true},
      {"application/json; charset=utf-8", true, true},
      {"application/json;charset=UTF-8", true, true},
      {" application/json ; charset=utf-8", true, true},
      {"application/merge-patch+json", false, true},
      {"application/merge-patch+json; charset=utf-8", false, true},
      {"", false, false},
      {"text/plain", false, false},
      {"application/x-www-form-urlencoded", false, false},
      {"multipart/form-data; boundary=x", false, false},
      {"application/jsonx", false, false},
      {"application/json-seq", false, false},
      {"application/problem+json", false, false},
      {"application", false, false},
      {"text/json", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(strict::IsJSONMediaType(c.value), c.json);
    EXPECT_EQ(strict::IsJSONMediaType(c.value, true), c.merge_patch);
  }
}

// Each case checks two things together: whether the wrapped handler ran, and which answer came
// back. A 415 sent after the handler had already run would fail on reached.
TEST(StrictAnswersTest, RequireJSONBodyAnswers415ForBodiesThatAreNotJSON) {
  struct Case {
    std::string method;
    std::vector<std::string> content_types;  // one field per entry
    bool reaches_handler;
  };
  // The merge-patch type appears under both PATCH and POST because the method decides whether it
  // is accepted. The row with two fields starts with a valid type, so it is refused for the number
  // of fields and not for the first value.
  const Case cases[] = {
      {"POST", {"application/json"}, true},
      {"POST", {"application/json; charset=utf-8"}, true},
      {"PUT", {"application/json"}, true},
      {"PATCH", {"application/merge-patch+json"}, true},
      {"POST", {"application/merge-patch+json"}, false},
      {"POST", {}, false},
      {"POST", {"text/plain"}, false},
      {"PUT", {"application/x-www-form-urlencoded"}, false},
      {"POST", {"application/json", "text/plain"}, false},
      // Methods without a body are not looked at.
      {"GET", {}, true},
      {"DELETE", {"text/plain"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.content_types.size()) + " fields");
    CapturedFd log;
    // Debug level lets info lines through, so an empty log means that nothing was reported at that
    // level either.
    auto logger = std::make_shared<logging::Logger>(logging::Level::Debug, log.Fd());
    bool reached = false;
    // The stub answers 201, a status the gate does not produce itself, so a 201 below must have
    // come from the wrapped handler.
    const Handler handler = strict::RequireJSONBody(testing::Answering([&reached](Request&) {
                                                      reached = true;
                                                      Response res;
                                                      res.status = 201;
                                                      return res;
                                                    }),
                                                    logger);
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty list adds no header at all, which is how the case of a missing Content-Type is
    // made.
    for (const std::string& type : c.content_types) headers.emplace_back("Content-Type", type);
    Request r = MakeRequest(c.method, "/v1/produce", headers);
    Response res = testing::AwaitAnswer(handler, r);
    EXPECT_EQ(reached, c.reaches_handler);
    if (c.reaches_handler) {
      EXPECT_EQ(res.status, 201);
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_EQ(res.status, 415);
      EXPECT_EQ(res.body, "{\"message\":\"Unsupported Media Type\"}\n");
      EXPECT_NE(log.Text().find("level=info msg=\"request failed: content type is not "
                                "application/json\""),
                std::string::npos)
          << log.Text();
    }
  }
}

// Runs each body through decoding, storing and answering, then compares the status, the exact
// body, the codes left in the table and the log. Checking the table shows that a refused body
// stored nothing, or, for a conflict, just the items before the refused one.
TEST(HandleAddProduceStrictTest, Answers) {
  using Codes = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string body;
    // When set, the handler answers from it before decoding. Both cases that use it carry a valid
    // body, so their empty table afterwards shows that the body was not used.
    std::optional<errors::Error> body_error;
    Codes stored;  // codes in the table before the request
    int want_status;
    std::string want_body;
    Codes want_codes;         // codes in the table after it
    std::string want_logged;  // the info line's message, or none
  };
  const std::string two =
      R"([{"code":"A1","price":{"amount":9007199254740993,"currency":"usd"}},{"code":"B2"}])";
  const Case cases[] = {
      {"two items", two, std::nullopt, {}, 201, "", {"A1", "B2"}, ""},
      {"empty array", "[]", std::nullopt, {}, 201, "", {}, ""},
      {"body over the cap",
       two,
       ErrBodyTooLarge,
       {},
       413,
       "{\"message\":\"Content Too Large\"}\n",
       {},
       "request failed: http: request body too large"},
      {"body cut short",
       two,
       ErrBodyIncomplete,
       {},
       400,
       "{\"message\":\"Bad Request\",\"errors\":[{\"field\":\"\",\"reason\":\"body could not be "
       "read\"}]}\n",
       {},
       "request failed: " + ErrBodyIncomplete.Message()},
      {"bad items",
       R"([{"code":"ok"},{"code":"x","price":{"amount":1.5,"currency":"usd"}},7])",
       std::nullopt,
       {},
       400,
       "{\"message\":\"Bad Request\",\"errors\":[{\"index\":1,\"field\":\"price.amount\","
       "\"reason\":\"not an integer\"},{\"index\":2,\"field\":\"\",\"reason\":\"not an "
       "object\"}]}\n",
       {},
       "request failed: json: item 1: price.amount: not an integer (and 1 more)"},
      {"price without a currency, which unwinds without strict",
       R"([{"code":"a","price":{"amount":1}}])",
       std::nullopt,
       {},
       400,
       "{\"message\":\"Bad Request\",\"errors\":[{\"index\":0,\"field\":\"price.currency\","
       "\"reason\":\"missing\"}]}\n",
       {},
       "request failed: json: item 0: price.currency: missing"},
      // The second item's code is stored in other letter case: the first
      // stays stored, the third is not tried.
      {"code already stored", R"([{"code":"N1"},{"code":"a\"<B"},{"code":"N3"}])", std::nullopt,
       Codes{"a\"<b"}, 409, "{\"message\":\"Conflict\",\"code\":\"a\\\"\\u003cB\",\"index\":1}\n",
       Codes{"N1", "a\"<b"}, "request failed: record already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catalogue catalogue;
    // A fatal assertion inside a helper returns from the helper alone; this macro ends the test
    // too, so that no case runs on a half-filled table.
    ASSERT_NO_FATAL_FAILURE(catalogue.StoreCodes(c.stored));
    CapturedFd log;
    logging::Logger logger(logging::Level::Debug, log.Fd());
    Request r = MakeRequest("POST", "/v1/produce");
    r.body = c.body;
    r.body_error = c.body_error;
    Response res = RunAwaitable(HandleAddProduceStrict(*catalogue.svc, logger, r));
    EXPECT_EQ(res.status, c.want_status);
    EXPECT_EQ(res.body, c.want_body);
    EXPECT_EQ(catalogue.Codes(), c.want_codes);
    const std::string logged = log.Text();
    if (c.want_logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      // The pattern has no closing quote, so want_logged need only be the start of the message.
      EXPECT_NE(logged.find("level=info msg=\"" + c.want_logged), std::string::npos) << logged;
      // A client's mistake must not also be logged as a server fault.
      EXPECT_EQ(logged.find("level=error"), std::string::npos) << logged;
    }
  }
}

// The amounts are the largest signed 64-bit integer and -(2^53 + 1). A double holds neither: the
// second would come back as -9007199254740992, so a decoder that passes through floating point
// fails here.
TEST(HandleAddProduceStrictTest, AmountsAreStoredExactly) {
  Catalogue catalogue;
  CapturedFd log;
  logging::Logger logger(logging::Level::Debug, log.Fd());
  Request r = MakeRequest("POST", "/v1/produce");
  r.body = R"([{"code":"max","price":{"amount":9223372036854775807,"currency":"usd"}},)"
           R"({"code":"odd","price":{"amount":-9007199254740993,"currency":"EUR"}}])";
  // Fatal, because the lookups below have nothing to find unless both items were stored.
  ASSERT_EQ(RunAwaitable(HandleAddProduceStrict(*catalogue.svc, logger, r)).status, 201);
  // The expected records also show what storing fills in or changes: a missing name becomes "",
  // and the currency "usd" becomes "USD".
  const std::pair<std::string, std::string> want[] = {
      {"max",
       R"({"code":"max","name":"","price":{"amount":9223372036854775807,"currency":"USD"}})"},
      {"odd", R"({"code":"odd","name":"","price":{"amount":-9007199254740993,"currency":"EUR"}})"},
  };
  for (const auto& [code, text] : want) {
    SCOPED_TRACE(code);
    auto record = RunAwaitable(catalogue.svc->Find(code));
    // Must stop the test on failure, since record->bytes below needs a value to read.
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->bytes, text);
  }
}

}  // namespace
}  // namespace catalogue::http
