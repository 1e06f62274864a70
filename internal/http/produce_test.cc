/*
 * Runs the produce routes against an in-memory catalogue and compares answers, stored items and
 * log output. Some tests call a handler directly with RunAwaitable; the others go through the
 * router's chain with AwaitAnswer, which brings path matching and the choice of method into play.
 * Expected bodies of the read routes are built from the bytes the service returns, put through
 * AppendEscapedJSON, so these tests do not fix the stored text's layout. Each test has its own
 * catalogue, as do table cases that repeat codes, since a stored code would be refused.
 */
#include "internal/http/produce.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/http/http.h"
#include "internal/http/pipeline_testing.h"
#include "internal/http/response.h"
#include "internal/http/router.h"
#include "internal/http/server_state.h"
#include "internal/produce/decode.h"

namespace catalogue::http {
namespace {

using testing::AwaitAnswer;
using testing::CapturedFd;
using testing::MakeRequest;
using Catalogue = testing::MemoryCatalogue;
using testing::RunAwaitable;

// The lower-case "usd" is read back as "USD", and the null price as no price;
// ItemsAreStoredAsDecoded relies on both.
const char kTwoItems[] =
    R"([{"code":"A12T-4GH7-QPL9-3N4M","name":"Lettuce","price":{"amount":346,"currency":"usd"}},)"
    R"({"code":"E5T6-9UI3-TH15-QR88","name":"Peach","price":null}])";

// Each case fixes the status, the body, the codes left in the table and the error line of one
// POST. A body that cannot be read or parsed gives 400 with nothing stored; a code already stored
// gives 500.
TEST(HandleAddProduceTest, Answers) {
  const errors::Error& readFailure = ErrBodyTooLarge;
  using Codes = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string body;
    // Set when reading the body failed. The "read failure" case pairs it with a valid body, so its
    // 400 shows that the error wins over the text.
    std::optional<errors::Error> body_error;
    Codes stored;  // codes in the table before the request
    int want_status;
    std::string want_body;
    // In the order Codes() gives, which is not that of storing: in "refused second" the e5t6 code
    // is stored first and still comes after A12T.
    Codes want_codes;         // codes in the table after it
    std::string want_logged;  // part of the "request failed" line, or none
  };
  const Case cases[] = {
      {"two items",
       kTwoItems,
       std::nullopt,
       {},
       201,
       "",
       Codes{"A12T-4GH7-QPL9-3N4M", "E5T6-9UI3-TH15-QR88"},
       ""},
      {"empty array", "[]", std::nullopt, {}, 201, "", {}, ""},
      {"null", "null", std::nullopt, {}, 201, "", {}, ""},
      {"read failure",
       kTwoItems,
       readFailure,
       {},
       400,
       "{\"message\":\"Bad Request\"}\n",
       {},
       "request failed: http: request body too large"},
      {"empty body",
       "",
       std::nullopt,
       {},
       400,
       "{\"message\":\"Bad Request\"}\n",
       {},
       "request failed: "},
      {"object",
       R"({"code":"x"})",
       std::nullopt,
       {},
       400,
       "{\"message\":\"Bad Request\"}\n",
       {},
       "request failed: json: the produce list is not an array"},
      {"text after the array",
       "[] x",
       std::nullopt,
       {},
       400,
       "{\"message\":\"Bad Request\"}\n",
       {},
       "request failed: "},
      // The first item's code is taken, in another letter case: nothing after
      // it is stored either.
      {"refused", kTwoItems, std::nullopt, Codes{"a12t-4gh7-qpl9-3n4m"}, 500,
       "{\"message\":\"Internal Server Error\"}\n", Codes{"a12t-4gh7-qpl9-3n4m"},
       "request failed: record already exists"},
      // Items before the refused one stay stored.
      {"refused second", kTwoItems, std::nullopt, Codes{"e5t6-9ui3-th15-qr88"}, 500,
       "{\"message\":\"Internal Server Error\"}\n",
       Codes{"A12T-4GH7-QPL9-3N4M", "e5t6-9ui3-th15-qr88"},
       "request failed: record already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catalogue catalogue;
    ASSERT_NO_FATAL_FAILURE(catalogue.StoreCodes(c.stored));
    CapturedFd log;
    logging::Logger logger(logging::Level::Debug, log.Fd());
    Request r = MakeRequest("POST", "/v1/produce");
    r.body = c.body;
    r.body_error = c.body_error;
    Response res = RunAwaitable(HandleAddProduce(*catalogue.svc, logger, r));
    EXPECT_EQ(res.status, c.want_status);
    EXPECT_EQ(res.body, c.want_body);
    EXPECT_EQ(catalogue.Codes(), c.want_codes);
    std::string logged = log.Text();
    if (c.want_logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find("level=error"), std::string::npos) << logged;
      EXPECT_NE(logged.find(c.want_logged), std::string::npos) << logged;
    }
  }
}

TEST(HandleAddProduceTest, ItemsAreStoredAsDecoded) {
  Catalogue catalogue;
  CapturedFd log;
  logging::Logger logger(logging::Level::Debug, log.Fd());
  Request r = MakeRequest("POST", "/v1/produce/");
  r.body = kTwoItems;
  ASSERT_EQ(RunAwaitable(HandleAddProduce(*catalogue.svc, logger, r)).status, 201);
  const std::vector<produce::Item> want = {
      {"A12T-4GH7-QPL9-3N4M", "Lettuce", produce::MoneyValue(346, "USD")},
      {"E5T6-9UI3-TH15-QR88", "Peach", std::nullopt},
  };
  for (const produce::Item& item : want) {
    SCOPED_TRACE(item.code);
    errors::Result<produce::StoredItem> got = RunAwaitable(catalogue.svc->Find(item.code));
    ASSERT_TRUE(got.has_value()) << got.error();
    produce::Item read;
    ASSERT_TRUE(produce::ReadJSON(got->bytes, read));
    EXPECT_EQ(read, item);
  }
}

// A price without an amount is not handled like other bad bodies: PriceError leaves the coroutine
// instead of becoming a 400, and nothing has been stored or logged by then. In a chain with the
// recovery stage such an exception ends as a 500.
TEST(HandleAddProduceTest, PriceFailureUnwinds) {
  Catalogue catalogue;
  CapturedFd log;
  logging::Logger logger(logging::Level::Debug, log.Fd());
  Request r = MakeRequest("POST", "/v1/produce");
  r.body = R"([{"code":"a","name":"b","price":{"currency":"USD"}}])";
  EXPECT_THROW(RunAwaitable(HandleAddProduce(*catalogue.svc, logger, r)), produce::PriceError);
  EXPECT_EQ(catalogue.Codes(), std::vector<std::string>{});
  EXPECT_EQ(log.Text(), "");
}

// A list page is the stored texts, each escaped as every body is, in the
// store's order: with the three characters and without them.
TEST(HandleListProduceTest, PageHoldsTheStoredTextsEscaped) {
  struct Case {
    std::string name;
    std::string body;  // posted
    bool escaped;      // whether the page has escapes
  };
  const Case cases[] = {
      {"plain", kTwoItems, false},
      {"escapes",
       R"([{"code":"fish","name":"Fish & Chips","price":null},)"
       R"({"code":"b<>","name":"<b>","price":null},{"code":"c","name":"c","price":null}])",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catalogue catalogue;
    CapturedFd log;
    logging::Logger logger(logging::Level::Debug, log.Fd());
    Request post = MakeRequest("POST", "/v1/produce");
    post.body = c.body;
    ASSERT_EQ(RunAwaitable(HandleAddProduce(*catalogue.svc, logger, post)).status, 201);
    auto stored = RunAwaitable(catalogue.svc->List(produce::PageRequest{std::nullopt, 1000}));
    ASSERT_TRUE(stored.has_value());
    std::string want = "[";
    for (const produce::StoredItem& item : stored->items) {
      if (want.size() > 1) want += ',';
      AppendEscapedJSON(want, item.bytes);
    }
    want += "]\n";
    Request list = MakeRequest("GET", "/v1/produce");
    const Response res = RunAwaitable(HandleListProduce(*catalogue.svc, logger, list, false));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, want);
    EXPECT_EQ(res.body.find_first_of("<>&"), std::string::npos);
    // Looks for the escape of "&" alone, as a backslash and u0026 in the text: "Fish & Chips"
    // gives one, while the plain items have none.
    EXPECT_EQ(res.body.find("\\u0026") != std::string::npos, c.escaped);
  }
}

// The read routes over a catalogue of items with and without the three
// escaped characters, as the server's chain routes them.
class ReadRoutesTest : public ::testing::Test {
 protected:
  // Registers the group with the read routes on, takes the chain and posts three items through it.
  // Their codes cover an escaped character, a slash with a space, and neither; a fatal failure
  // here keeps the test body from running.
  void SetUp() override {
    ProduceGroup(root_, catalogue_.svc, logger_, /*read_api=*/true, nullptr, strict_);
    routes_ = root_.Chain();
    Request post = MakeRequest("POST", "/v1/produce");
    post.body = R"([{"code":"Fish&Chips","name":"<b>fish</b>","price":null},)"
                R"({"code":"a/b c","name":"slashed","price":{"amount":3,"currency":"EUR"}},)"
                R"({"code":"Kiwi-7","name":"Kiwi","price":{"amount":250,"currency":"USD"}}])";
    ASSERT_EQ(AwaitAnswer(routes_, post).status, 201);
  }

  Response Get(const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r = MakeRequest("GET", target, std::move(headers));
    return AwaitAnswer(routes_, r);
  }

  // The stored item of the key, as the store gives it.
  produce::StoredItem Stored(const std::string& key) {
    // The function returns a value, so ASSERT_TRUE cannot be used in it; on a miss the failure is
    // recorded and value_or yields an empty item instead of reading a missing one.
    auto found = RunAwaitable(catalogue_.svc->Find(key));
    EXPECT_TRUE(found.has_value());
    return found.value_or(produce::StoredItem{});
  }

  Catalogue catalogue_;
  CapturedFd log_;
  // Members are initialised in declaration order, so log_ must stay above logger_, whose
  // initialiser takes its descriptor. Destruction runs the other way: the router and the chain go
  // before the captured log does.
  std::shared_ptr<logging::Logger> logger_ =
      std::make_shared<logging::Logger>(logging::Level::Debug, log_.Fd());
  bool strict_ = false;
  Router root_;
  Handler routes_;
};

// A GET by code answers the stored text escaped, with its tag; a request
// naming the tag in If-None-Match gets 304 with the tag and no body.
TEST_F(ReadRoutesTest, GetByCodeAnswersTheEscapedTextAndItsTag) {
  struct Case {
    std::string target;
    std::string key;  // of the item the answer is
  };
  const Case cases[] = {
      {"/v1/produce/Kiwi-7", "kiwi-7"},           {"/v1/produce/KIWI-7", "kiwi-7"},
      {"/v1/produce/kiwi%2D7", "kiwi-7"},         {"/v1/produce/Fish&Chips", "fish&chips"},
      {"/v1/produce/FISH%26chips", "fish&chips"}, {"/v1/produce/a%2Fb%20c", "a/b c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const produce::StoredItem item = Stored(c.key);
    // The tag comes from the key and the stored bytes before escaping, not from the body sent.
    const std::string tag = produce::TagOf(item.key, item.bytes);
    std::string body;
    AppendEscapedJSON(body, item.bytes);
    body += '\n';
    const Response res = Get(c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, body);
    EXPECT_EQ(res.body.find_first_of("<>&"), std::string::npos);
    ASSERT_NE(res.header.find(bhttp::field::etag), res.header.end());
    EXPECT_EQ(res.header.find(bhttp::field::etag)->value(), tag);
    // The four forms are the tag itself, its weak form, a list that holds it, and the star, which
    // matches whatever is stored. The star is wrapped in std::string because a braced range needs
    // elements of one type.
    for (const std::string& match : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
      SCOPED_TRACE(match);
      const Response cached = Get(c.target, {{"If-None-Match", match}});
      EXPECT_EQ(cached.status, 304);
      EXPECT_EQ(cached.body, "");
      ASSERT_NE(cached.header.find(bhttp::field::etag), cached.header.end());
      EXPECT_EQ(cached.header.find(bhttp::field::etag)->value(), tag);
    }
    const Response changed = Get(c.target, {{"If-None-Match", "\"other\""}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, body);
  }
  // An unknown code, a stored code with a trailing space, and a mere prefix of one: lookup neither
  // trims nor matches in part.
  for (const std::string target :
       {"/v1/produce/plum", "/v1/produce/Kiwi-7%20", "/v1/produce/kiwi"}) {
    SCOPED_TRACE(target);
    const Response res = Get(target);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.header.find(bhttp::field::etag), res.header.end());
  }
}

// Pages of every size, followed through their Links, show every item once
// with its text escaped; the last page has no Link.
TEST_F(ReadRoutesTest, PagesThroughTheLinksShowEveryTextEscaped) {
  auto whole = RunAwaitable(catalogue_.svc->List(produce::PageRequest{std::nullopt, 1000}));
  ASSERT_TRUE(whole.has_value());
  // Three items make limits 1 to 4 cover one item a page, a short last page, an exact fit and room
  // to spare.
  ASSERT_EQ(whole->items.size(), 3u);
  for (std::size_t limit = 1; limit <= 4; ++limit) {
    SCOPED_TRACE(limit);
    std::vector<std::string> pages;
    std::string target = "/v1/produce?limit=" + std::to_string(limit);
    // Limit 1 needs three pages, so the cap of five does not cut a correct run; it ends the loop
    // if the Links never stop, and the extra pages then fail the comparison.
    for (int n = 0; n < 5 && !target.empty(); ++n) {
      const Response res = Get(target);
      ASSERT_EQ(res.status, 200);
      pages.push_back(res.body);
      const auto link = res.header.find(bhttp::field::link);
      target.clear();
      if (link == res.header.end()) break;
      // The value starts with the target in angle brackets. With "</p>; rel" the ">" is at index
      // 3, so two characters from index 1 give "/p". target takes a copy, as value points into
      // res, which ends with the iteration.
      const std::string_view value = link->value();
      target = std::string(value.substr(1, value.find('>') - 1));
    }
    std::vector<std::string> want;
    std::string page = "[";
    for (std::size_t i = 0; i < whole->items.size(); ++i) {
      if (page.size() > 1) page += ',';
      AppendEscapedJSON(page, whole->items[i].bytes);
      // Closes a page when it is full or the items run out. With limit 2 that is at i = 1 and i =
      // 2; with limit 3 both conditions hold at i = 2, so one page is made and no empty one
      // follows.
      if ((i + 1) % limit == 0 || i + 1 == whole->items.size()) {
        want.push_back(page + "]\n");
        page = "[";
      }
    }
    EXPECT_EQ(pages, want);
  }
  const Response past = Get("/v1/produce?cursor=ffffffffffffffff");
  EXPECT_EQ(past.status, 200);
  EXPECT_EQ(past.body, "[]\n");
  EXPECT_EQ(past.header.find(bhttp::field::link), past.header.end());
}

// The group is registered without the read_api argument, and GET then answers 405 on a path that
// POST accepts. A trailing slash and a query are accepted; a doubled slash, a further segment and
// another letter case give 404.
TEST(ProduceGroupTest, RoutesBothSpellingsToTheHandler) {
  Catalogue catalogue;
  CapturedFd log;
  auto logger = std::make_shared<logging::Logger>(logging::Level::Debug, log.Fd());
  Router root;
  ProduceGroup(root, catalogue.svc, logger);
  const Handler routes = root.Chain();
  struct Case {
    std::string method, path;
    int want;
  };
  const Case cases[] = {
      {"POST", "/v1/produce", 201},   {"POST", "/v1/produce/", 201},
      {"GET", "/v1/produce/", 405},   {"POST", "/v1/produce//", 404},
      {"POST", "/v1/produce/x", 404}, {"POST", "/v1", 404},
      {"POST", "/V1/produce", 404},   {"POST", "/v1/produce?x=1", 201},
  };
  std::vector<std::string> want_codes;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.path);
    // A code of its own per request: the table tells which reached the handler.
    const std::string code = "code-" + std::to_string(i);
    Request r = MakeRequest(c.method, c.path);
    r.body = R"([{"code":")" + code + R"(","name":"n","price":null}])";
    EXPECT_EQ(AwaitAnswer(routes, r).status, c.want);
    // Kept in request order; with this table that is code-0, code-1 and code-7.
    if (c.want == 201) want_codes.push_back(code);
  }
  EXPECT_EQ(catalogue.Codes(), want_codes);
}

}  // namespace
}  // namespace catalogue::http
