/*
 * Checks the preflight handler and the expose-headers stage without a server. Both tests are
 * tables: each row builds a request, runs it through the testing helpers and compares the
 * resulting header fields, with nullptr in a row meaning that the field must be absent. The list
 * builders are also called directly, because their full value is what applies even when the
 * handler leaves the field out.
 */
#include "internal/http/cors.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/http/middleware.h"
#include "internal/http/pipeline_testing.h"

namespace catalogue::http {
namespace {

using testing::MakeRequest;

// Covers all four combinations of the two options. With write_tokens alone the methods field must
// stay unset while the headers field is set, which shows that the two are decided separately.
TEST(PreflightTest, ListsWhatTheOptionalRoutesTake) {
  const struct {
    const char* name;
    PreflightOptions options;
    const char* methods;  // nullptr: the fixed header goes out
    const char* headers;
  } cases[] = {
      {"neither", {}, nullptr, nullptr},
      {"READAPI",
       {.read_api = true},
       "OPTIONS, GET, POST, DELETE, PUT, PATCH",
       "Origin, Content-Type, Accept, If-Match, If-None-Match"},
      {"WRITETOKENS",
       {.write_tokens = true},
       nullptr,
       "Origin, Content-Type, Accept, Authorization"},
      {"both",
       {.read_api = true, .write_tokens = true},
       "OPTIONS, GET, POST, DELETE, PUT, PATCH",
       "Origin, Content-Type, Accept, If-Match, If-None-Match, Authorization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Handler preflight = PreflightHandler(c.options);
    Request r = MakeRequest("OPTIONS", "/v1/produce");
    const Response res = testing::AwaitAnswer(preflight, r);
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.body, "");
    // Returns nullopt for a missing field, so that absent and present but empty do not compare
    // equal.
    const auto field = [&](std::string_view name) -> std::optional<std::string> {
      auto it = res.header.find(name);
      if (it == res.header.end()) return std::nullopt;
      return std::string(it->value());
    };
    const auto want = [](const char* v) {
      return v == nullptr ? std::nullopt : std::optional<std::string>(v);
    };
    EXPECT_EQ(field("Access-Control-Allow-Methods"), want(c.methods));
    EXPECT_EQ(field("Access-Control-Allow-Headers"), want(c.headers));
    // What goes out: the answer's own value, else the fixed one.
    EXPECT_EQ(PreflightAllowMethods(c.options),
              c.methods ? c.methods : std::string(kFixedResponseHeaders[2].second));
    // The fixed lists are picked by position, so entries 2 and 3 of kFixedResponseHeaders must
    // remain the methods and the headers; reordering that table breaks these checks.
    EXPECT_EQ(PreflightAllowHeaders(c.options),
              c.headers ? c.headers : std::string(kFixedResponseHeaders[3].second));
  }
}

// The last row sets the fields in the reverse of the expected order, so it passes only if the
// order comes from kExposedHeaders and not from the answer.
TEST(ExposeHeadersTest, NamesTheReadableHeadersAnAnswerCarries) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    Fields fields;
    const char* want;  // nullptr: no Access-Control-Expose-Headers
  } cases[] = {
      {"none of them", {{"Content-Type", "text/plain"}}, nullptr},
      {"no fields at all", {}, nullptr},
      {"Link", {{"Link", "</v1/produce?cursor=x>; rel=\"next\""}}, "Link"},
      {"ETag", {{"ETag", "\"abc\""}}, "ETag"},
      {"X-Total-Count in another case", {{"x-total-count", "7"}}, "X-Total-Count"},
      {"X-Last-Event-ID", {{"X-Last-Event-ID", "1042"}}, "X-Last-Event-ID"},
      {"all four, named in a fixed order",
       {{"X-Last-Event-ID", "1042"},
        {"X-Total-Count", "7"},
        {"Link", "<x>; rel=\"next\""},
        {"ETag", "\"abc\""}},
       "ETag, Link, X-Total-Count, X-Last-Event-ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = MakeRequest("GET", "/v1/produce");
    const Response res = testing::Serve(ExposeHeadersStage(), testing::Answering([&](Request&) {
                                          Response answer;
                                          answer.body = "[]";
                                          // set replaces a field of the same name, so a row must
                                          // not repeat a name or the count at the end would be
                                          // off.
                                          for (const auto& [n, v] : c.fields) {
                                            answer.header.set(n, v);
                                          }
                                          return answer;
                                        }),
                                        r);
    EXPECT_EQ(res.body, "[]");
    auto it = res.header.find("Access-Control-Expose-Headers");
    if (c.want == nullptr) {
      EXPECT_EQ(it, res.header.end());
    } else {
      // Stops the test here when the field is missing, since the next line dereferences the
      // iterator.
      ASSERT_NE(it, res.header.end());
      EXPECT_EQ(it->value(), c.want);
    }
    // The total shows that nothing else was added or dropped: four fields give 5 with the new one,
    // and the lone Content-Type stays at 1.
    EXPECT_EQ(std::distance(res.header.begin(), res.header.end()),
              static_cast<std::ptrdiff_t>(c.fields.size()) + (c.want ? 1 : 0));
  }
}

}  // namespace
}  // namespace catalogue::http
