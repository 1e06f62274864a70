// STRICT=true through the real binary: one table of requests sent in order to
// two servers over empty catalogues of the same store, one without STRICT and
// one with it, each answer checked against its column. The log lines that
// STRICT moves from error to info are checked afterwards.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/store_env.h"

namespace catalogue::e2e::strict_test {
namespace {

// Cases() builds rows of one request and two expected answers, and ExpectAnswer sends a row to a
// server and compares the answer with the Want for its mode. The fixture gives the two servers
// separate stores, so the same posts go to both without meeting each other's items. Rows must run
// in table order, because later ones read or collide with items that earlier ones stored, and the
// logs are searched once the table is done. A second test posts its own items and compares HEAD
// with GET under STRICT.
const std::string kBadRequest = "{\"message\":\"Bad Request\"}\n";
const std::string kNotFound = "{\"message\":\"Not Found\"}\n";
const std::string kJSON = "application/json";

std::string Item(std::string_view code, std::string_view amount = "346",
                 std::string_view currency = "\"usd\"") {
  return fmt::format(R"({{"code":"{}","name":"Lettuce","price":{{"amount":{},"currency":{}}}}})",
                     code, amount, currency);
}

// A comma is added once out holds more than the opening bracket, so two items give [a,b] and an
// empty list gives [].
std::string List(std::initializer_list<std::string> items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  return out + "]";
}

// The strict 400 with the given entries of "errors".
std::string Refused(std::string_view entries) {
  // The entries go in as they stand, so a caller with two of them writes the comma between them
  // itself.
  return fmt::format("{{\"message\":\"Bad Request\",\"errors\":[{}]}}\n", entries);
}

// The currency is USD although Item posts usd by default, so a match also shows that the code is
// answered as posted but the currency in capitals. amount is text, which keeps the comparison
// exact to the last digit.
std::string Stored(std::string_view code, std::string_view amount) {
  return fmt::format(R"({{"code":"{}","name":"Lettuce","price":{{"amount":{},"currency":"USD"}}}})",
                     code, amount) +
         "\n";
}

// The defaults are checked too: a row that leaves out allow demands that the answer has no Allow
// field, and one that leaves out content_type demands JSON, even for a 405 with an empty body.
struct Want {
  int status;
  std::string body;
  std::optional<std::string> allow = std::nullopt;  // absent when not given
  std::string content_type = kJSON;
};

struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::optional<std::string> content_type;  // none: no Content-Type field
  std::string body;
  Want compatible;
  Want strict;
};

// Codes are shared state between the rows. S1 from the first row makes s1 a duplicate later, which
// also shows that case does not tell codes apart, and the HEAD row reads it again. A new row that
// stores an item needs a code no other row uses, and must not come between a post and the rows
// that rely on its result.
std::vector<Case> Cases() {
  const std::string kPage = "404 page not found\n";
  const std::string kPlain = "text/plain; charset=utf-8";
  // The body is 16777218 bytes: a bracket, 16777216 spaces and a bracket. Read in full it would be
  // a valid empty array, so its refusal comes from the size and not from the syntax.
  std::string overCap(16 * 1024 * 1024 + 2, ' ');
  overCap.front() = '[';
  overCap.back() = ']';
  auto post = [](std::string name, std::string body, Want compatible, Want strict) {
    return Case{std::move(name),       "POST",           "/v1/produce", kJSON, std::move(body),
                std::move(compatible), std::move(strict)};
  };
  // Requests made here carry no Content-Type and no body; post above names JSON, since under
  // STRICT a post without it is answered 415.
  auto ask = [](std::string name, std::string method, std::string target, Want compatible,
                Want strict) {
    return Case{std::move(name),       std::move(method), std::move(target), std::nullopt, "",
                std::move(compatible), std::move(strict)};
  };
  // The large amounts sit on numeric edges. 9223372036854775808 is 2^63, one past the signed
  // 64-bit range, while S13 posts 2^63 - 1, which fits, yet reads back as -2^63 without STRICT.
  // S14 posts 2^53 + 1, which a double cannot hold; without STRICT it reads back as 2^53, with
  // STRICT unchanged. The conflict row has its duplicate at index 1, so S11 before it is stored
  // and S12 after it is not.
  return {
      post("integer amount", List({Item("S1")}), {201, ""}, {201, ""}),
      post("fraction", List({Item("S2", "3.46")}), {201, ""},
           {400, Refused(R"({"index":0,"field":"price.amount","reason":"not an integer"})")}),
      post("amount beyond 64 bits", List({Item("S3", "9223372036854775808")}), {201, ""},
           {400, Refused(R"({"index":0,"field":"price.amount",)"
                         R"("reason":"out of the signed 64-bit range"})")}),
      post("string amount", List({Item("S4", "\"346\"")}), {500, ""},
           {400, Refused(R"({"index":0,"field":"price.amount","reason":"not an integer"})")}),
      post("price without a currency", R"([{"code":"S5","price":{"amount":1}}])", {500, ""},
           {400, Refused(R"({"index":0,"field":"price.currency","reason":"missing"})")}),
      post("currency of four letters", List({Item("S6", "1", "\"usdd\"")}), {201, ""},
           {400, Refused(R"({"index":0,"field":"price.currency",)"
                         R"("reason":"not three ASCII letters"})")}),
      post("empty code", List({Item("")}), {201, ""},
           {400, Refused(R"({"index":0,"field":"code","reason":"empty"})")}),
      post("code with a control character", List({Item("S7\\u0001")}), {201, ""},
           {400, Refused(R"({"index":0,"field":"code","reason":"holds a control character"})")}),
      post("null body", "null", {201, ""},
           {400, Refused(R"({"field":"","reason":"not an array"})")}),
      post("object body", R"({"code":"S8"})", {400, kBadRequest},
           {400, Refused(R"({"field":"","reason":"not an array"})")}),
      post("malformed body", "[{", {400, kBadRequest},
           {400, Refused(R"({"field":"","reason":"invalid JSON at byte 2: incomplete JSON"})")}),
      post("every bad item is named", List({Item("S9"), Item("S10", "0.5"), R"({"code":5})"}),
           {400, kBadRequest},
           {400, Refused(R"({"index":1,"field":"price.amount","reason":"not an integer"},)"
                         R"({"index":2,"field":"code","reason":"not a string"})")}),
      post("code already stored", List({Item("S11"), Item("s1"), Item("S12")}),
           {500, "{\"message\":\"Internal Server Error\"}\n"},
           {409, "{\"message\":\"Conflict\",\"code\":\"s1\",\"index\":1}\n"}),
      ask("the items before the refused one are stored", "GET", "/v1/produce/S11",
          {200, Stored("S11", "346")}, {200, Stored("S11", "346")}),
      ask("the items after it are not", "GET", "/v1/produce/S12", {404, kNotFound},
          {404, kNotFound}),
      post("largest amount", List({Item("S13", "9223372036854775807")}), {201, ""}, {201, ""}),
      ask("largest amount read back", "GET", "/v1/produce/S13",
          {200, Stored("S13", "-9223372036854775808")},
          {200, Stored("S13", "9223372036854775807")}),
      post("amount above 2^53", List({Item("S14", "9007199254740993")}), {201, ""}, {201, ""}),
      ask("amount above 2^53 read back", "GET", "/v1/produce/s14",
          {200, Stored("S14", "9007199254740992")}, {200, Stored("S14", "9007199254740993")}),
      {"form-encoded body",
       "POST",
       "/v1/produce",
       "application/x-www-form-urlencoded",
       List({Item("S15")}),
       {201, ""},
       {415, "{\"message\":\"Unsupported Media Type\"}\n"}},
      {"text/plain body",
       "POST",
       "/v1/produce/",
       "text/plain",
       List({Item("S16")}),
       {201, ""},
       {415, "{\"message\":\"Unsupported Media Type\"}\n"}},
      {"no content type",
       "POST",
       "/v1/produce",
       std::nullopt,
       "[]",
       {201, ""},
       {415, "{\"message\":\"Unsupported Media Type\"}\n"}},
      {"JSON media type in capitals with a charset",
       "POST",
       "/v1/produce",
       "Application/JSON ; charset=utf-8",
       List({Item("S17")}),
       {201, ""},
       {201, ""}},
      {"body over the cap",
       "POST",
       "/v1/produce",
       kJSON,
       overCap,
       {400, kBadRequest},
       {413, "{\"message\":\"Content Too Large\"}\n"}},
      ask("HEAD of a probe", "HEAD", "/health", {405, ""}, {200, ""}),
      ask("HEAD of an item", "HEAD", "/v1/produce/S1", {405, ""}, {200, ""}),
      ask("PUT on a probe", "PUT", "/health", {405, ""}, {405, "", "GET, HEAD"}),
      ask("DELETE on the list", "DELETE", "/v1/produce", {405, ""}, {405, "", "GET, HEAD, POST"}),
      ask("POST on an item", "POST", "/v1/produce/S1", {405, ""},
          {405, "", "DELETE, GET, HEAD, PATCH, PUT"}),
      ask("unknown method on a routed path", "PURGE", "/ready", {405, ""}, {405, "", "GET, HEAD"}),
      ask("unknown method on a path without a route", "PURGE", "/nowhere", {405, ""},
          {404, kPage, std::nullopt, kPlain}),
      ask("bad limit", "GET", "/v1/produce?limit=0", {400, kBadRequest},
          {400, Refused(R"({"field":"limit","reason":"not a decimal number from 1 to 10000"})")}),
      ask("bad cursor", "GET", "/v1/produce?cursor=zz", {400, kBadRequest},
          {400, Refused(R"({"field":"cursor","reason":"not a cursor this server made"})")}),
      ask("bad currency filter", "GET", "/v1/produce?currency=EURO", {400, kBadRequest},
          {400, Refused(R"({"field":"currency","reason":"not three ASCII letters"})")}),
      ask("bad price bound", "GET", "/v1/produce?q=kiwi&min_price=1.5", {400, kBadRequest},
          {400,
           Refused(
               R"({"field":"min_price","reason":"not a decimal integer in the signed 64-bit range"})")}),
      ask("bad sort", "GET", "/v1/produce?sort=price", {400, kBadRequest},
          {400, Refused(R"({"field":"sort","reason":"not one of id, code, name"})")}),
      ask("id cursor in name order", "GET", "/v1/produce?sort=name&cursor=0000000000000000",
          {400, kBadRequest},
          {400, Refused(R"({"field":"cursor","reason":"not a cursor this server made"})")}),
      ask("unknown code", "DELETE", "/v1/produce/nope", {404, kNotFound}, {404, kNotFound}),
  };
}

class StrictAnswersTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The table reads items back, so READAPI is on in both modes. EXPECT is used because ASSERT
  // cannot return from a function with a result; the pointer may therefore be null, and callers
  // check it.
  std::unique_ptr<Server> StartServer(const StoreEnv& store, bool strict) {
    ServerOptions o;
    o.env = store.Env();
    o.env["READAPI"] = "true";
    if (strict) o.env["STRICT"] = "true";
    auto s = Server::Start(std::move(o));
    EXPECT_TRUE(s && WaitReady(*s)) << (s ? s->Stderr() : "no server");
    return s;
  }

  // With redis each StoreEnv takes the next database number, so a test uses up two of the 256 even
  // when it starts one server.
  StoreEnv compatible_store_{GetParam()};
  StoreEnv strict_store_{GetParam()};
};

// A failed ASSERT leaves this function but not the test, so the remaining rows still run after a
// request without an answer.
void ExpectAnswer(const Server& s, const Case& c, const Want& want) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
  auto r = Request(s.Port(), c.method, c.target, headers, c.body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, want.status);
  EXPECT_EQ(r->body, want.body);
  // Both sides can be empty, so an Allow field that the row does not expect fails as well as a
  // missing one.
  EXPECT_EQ(r->Header("Allow"), want.allow);
  EXPECT_EQ(r->Header("Content-Type"), want.content_type);
}

TEST_P(StrictAnswersTest, EachRequestWithoutAndWithStrict) {
  auto compatible = StartServer(compatible_store_, false);
  auto strict = StartServer(strict_store_, true);
  ASSERT_TRUE(compatible && strict);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("without STRICT");
      ExpectAnswer(*compatible, c, c.compatible);
    }
    {
      SCOPED_TRACE("with STRICT");
      ExpectAnswer(*strict, c, c.strict);
    }
  }

  // A client's mistake is logged at info under STRICT, at error without it,
  // except a lookup that finds nothing: an ordinary answer, at info in both.
  const std::string conflict = "msg=\"request failed: record already exists\"";
  const std::string unknown = "msg=\"request failed: record does not exist\"";
  // The log is read from another process and may trail the answer, so the line gets up to five
  // seconds to appear before the snapshots below are taken.
  ASSERT_TRUE(compatible->WaitForStderr(unknown, 5s)) << compatible->Stderr();
  ASSERT_TRUE(strict->WaitForStderr(unknown, 5s)) << strict->Stderr();
  const std::string was = compatible->Stderr();
  const std::string is = strict->Stderr();
  EXPECT_NE(was.find("level=error " + conflict), std::string::npos) << was;
  EXPECT_NE(was.find("level=info " + unknown), std::string::npos) << was;
  EXPECT_EQ(was.find("level=error " + unknown), std::string::npos) << was;
  EXPECT_NE(is.find("level=info " + conflict), std::string::npos) << is;
  EXPECT_NE(is.find("level=info " + unknown), std::string::npos) << is;
  // This is wider than the two messages above: no refusal in the whole table, be it 400, 409, 413
  // or 415, may leave an error line under STRICT.
  EXPECT_EQ(is.find("level=error"), std::string::npos) << is;
  // The prices that unwind without STRICT are plain 400s with it.
  EXPECT_NE(was.find(" panic: "), std::string::npos) << was;
  // The rows concerned are the string amount and the price without a currency, which expect 500
  // with an empty body in one column and a 400 naming the field in the other.
  EXPECT_EQ(is.find(" panic: "), std::string::npos) << is;
}

TEST_P(StrictAnswersTest, HeadAnswersWithTheHeadersOfGet) {
  auto s = StartServer(strict_store_, true);
  ASSERT_TRUE(s);
  // Two items are needed so that limit=1 below leaves a next page and the list has a Link to
  // compare.
  auto posted = Request(s->Port(), "POST", "/v1/produce", {{"Content-Type", kJSON}},
                        List({Item("H1"), Item("H2")}));
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 201);
  for (const char* target : {"/v1/produce/h1", "/v1/produce?limit=1", "/ready"}) {
    SCOPED_TRACE(target);
    auto get = Request(s->Port(), "GET", target);
    auto head = Request(s->Port(), "HEAD", target);
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->status, get->status);
    EXPECT_EQ(head->body, "");
    // HEAD sends no body but must announce the length that GET's body has.
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(get->body.size()));
    // A field missing from both answers counts as equal, so Link need not be present for an item
    // or the probe.
    for (const char* name : {"Content-Type", "Link", "Access-Control-Allow-Origin"}) {
      EXPECT_EQ(head->Header(name), get->Header(name)) << name;
    }
  }
}

// Without this line the TEST_P bodies would not run. StoreName ends the test names in /memory or
// /redis.
INSTANTIATE_TEST_SUITE_P(Stores, StrictAnswersTest, AllStores(), StoreName);

}  // namespace
}  // namespace catalogue::e2e::strict_test
