// The opt-in routes through the real binary: reading the catalogue back in
// pages, one item by code, deleting, and the browsers' preflight. Run against
// every store the service can use.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/http/middleware.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/store_env.h"

namespace catalogue::e2e::read_api_test {
namespace {

const char kNotFound[] = "{\"message\":\"Not Found\"}\n";
const char kBadRequest[] = "{\"message\":\"Bad Request\"}\n";

// Written with the field order and spacing of the server's answers, because tests compare this
// text with what comes back. The code is not escaped.
std::string Item(std::string_view code, int amount = 100) {
  return fmt::format(R"({{"code":"{}","name":"Pear","price":{{"amount":{},"currency":"EUR"}}}})",
                     code, amount);
}

class ReadAPITest : public ::testing::TestWithParam<std::string> {
 protected:
  // Each test starts with a server that has the read routes switched on. Tests of other settings
  // start a second server over the same store.
  void SetUp() override { server_ = Start({{"READAPI", "true"}}); }

  std::unique_ptr<Server> Start(std::map<std::string, std::string> env) {
    return store_.StartServer(std::move(env));
  }

  std::optional<Response> Get(std::string_view target) {
    return Request(server_->Port(), "GET", target);
  }

  void Post(const std::vector<std::string>& items) { PostItems(*server_, items); }

  // The items of a list answer "[...]\n", as the texts between the array's
  // commas outside the items' objects.
  static std::vector<std::string> Items(const std::string& body) {
    std::vector<std::string> out;
    // The shortest list answer, "[]" and its newline, is three characters long; anything shorter
    // cannot be a list.
    if (body.size() < 3) return out;
    // Drops the opening bracket, the closing one and the newline, three characters in all, so
    // "[]\n" leaves nothing and gives no items.
    const std::string_view inner = std::string_view(body).substr(1, body.size() - 3);
    // Commas count as separators at depth 0, outside any object; those between an item's fields
    // stay in its text. Braces within strings would be counted too, so test items must not contain
    // them.
    int depth = 0;
    std::string cur;
    for (char c : inner) {
      if (c == '{') ++depth;
      if (c == '}') --depth;
      if (c == ',' && depth == 0) {
        out.push_back(cur);
        cur.clear();
        continue;
      }
      cur += c;
    }
    // No comma follows the last item, so it is added here.
    if (!cur.empty()) out.push_back(cur);
    return out;
  }

  // Declared before the server, so it is destroyed after it and the store outlives the process
  // that uses it.
  StoreEnv store_{GetParam()};
  std::unique_ptr<Server> server_;
};

TEST_P(ReadAPITest, PagesFollowTheLinkChainToTheWholeListInOrder) {
  std::vector<std::string> posted;
  for (int i = 0; i < 25; ++i) posted.push_back(Item(fmt::format("code-{}", i), i));
  Post(posted);

  // One page large enough for everything serves as the reference for the order of the paged walks
  // below.
  auto whole = Get("/v1/produce?limit=10000");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  EXPECT_EQ(whole->Header("Content-Type"), "application/json");
  EXPECT_FALSE(whole->Header("Link"));
  ASSERT_TRUE(whole->body.ends_with("]\n")) << whole->body;
  const std::vector<std::string> all = Items(whole->body);
  ASSERT_EQ(all.size(), 25u);
  // This checks that each item came back unchanged, wherever it stands; the order of posting is
  // not compared.
  for (const auto& item : posted) {
    EXPECT_NE(std::find(all.begin(), all.end(), item), all.end()) << item << " stored exactly";
  }

  // The limits cover single items, a short last page (7, 7, 7 and 4), a page of exactly 25 that
  // must carry no link, and a limit above the number of items.
  for (int limit : {1, 7, 10, 25, 1000}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> walked;
    std::string target = fmt::format("/v1/produce/?limit={}", limit);
    // The longest chain needs 25 pages. The bound makes a chain that never ends fail the
    // comparison below instead of running on.
    for (int pages = 0; pages < 30; ++pages) {
      auto page = Get(target);
      ASSERT_TRUE(page);
      ASSERT_EQ(page->status, 200) << target;
      const std::vector<std::string> items = Items(page->body);
      walked.insert(walked.end(), items.begin(), items.end());
      auto link = page->Header("Link");
      if (!link) break;
      EXPECT_EQ(items.size(), static_cast<std::size_t>(limit)) << "only the last page is short";
      ASSERT_TRUE(link->starts_with("</v1/produce?limit=" + std::to_string(limit) + "&cursor="))
          << *link;
      ASSERT_TRUE(link->ends_with(">; rel=\"next\"")) << *link;
      // Takes the text between the angle brackets: "</a>" has its ">" at 3, and two characters
      // from position 1 give "/a".
      target = link->substr(1, link->find('>') - 1);
    }
    EXPECT_EQ(walked, all);
  }
}

// Four items in pages of two fill both pages, so a full page alone does not mean that more follow.
TEST_P(ReadAPITest, FullLastPageCarriesNoLinkAndEmptyCatalogueIsAnEmptyList) {
  auto empty = Get("/v1/produce");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "[]\n");
  Post({Item("a"), Item("b"), Item("c"), Item("d")});
  auto first = Get("/v1/produce?limit=2");
  ASSERT_TRUE(first && first->Header("Link"));
  std::string link = *first->Header("Link");
  auto second = Get(link.substr(1, link.find('>') - 1));
  ASSERT_TRUE(second);
  EXPECT_EQ(Items(second->body).size(), 2u);
  EXPECT_FALSE(second->Header("Link")) << "the last page is full but ends the chain";
}

TEST_P(ReadAPITest, MalformedLimitOrCursorIsABadRequest) {
  Post({Item("a")});
  // The limit must be a whole number from 1 to 10000, and a present but empty value is refused
  // too. The cursors fail by being too short, too long, empty or not hexadecimal.
  const std::string bad[] = {
      "limit=0",
      "limit=10001",
      "limit=-1",
      "limit=abc",
      "limit=",
      "limit=1e3",
      "limit=%zz",
      "cursor=zz",
      "cursor=123",
      "cursor=",
      "cursor=00000000000000000",
      "cursor=0000000000000000x",
  };
  for (const auto& query : bad) {
    auto r = Get("/v1/produce?" + query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << query;
    EXPECT_EQ(r->body, kBadRequest) << query;
  }
  // The accepted side of the same rules: both ends of the range, leading zeros, an unrelated
  // parameter, and the lowest and highest cursor of sixteen hexadecimal digits.
  for (std::string query : {"limit=1", "limit=10000", "limit=0010", "other=1&limit=5",
                            "cursor=0000000000000000", "cursor=FFFFFFFFFFFFFFFF"}) {
    auto r = Get("/v1/produce?" + query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << query;
  }
}

TEST_P(ReadAPITest, OneItemByCodeInAnyCaseAndPercentEncoded) {
  const std::string kiwi = Item("Kiwi-7", 250), slashed = Item("a/b c", 3);
  Post({kiwi, slashed});
  // "%2D" is a hyphen, "%2F" a slash and "%20" a blank. An encoded slash stays part of the code,
  // whereas a plain one would start another path segment.
  const std::pair<std::string, std::string> found[] = {
      {"/v1/produce/Kiwi-7", kiwi},       {"/v1/produce/KIWI-7", kiwi},
      {"/v1/produce/kiwi%2D7", kiwi},     {"/v1/produce/a%2Fb%20c", slashed},
      {"/v1/produce/A%2FB%20C", slashed},
  };
  for (const auto& [target, item] : found) {
    auto r = Get(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << target;
    // The item comes back as it was posted, so asking for KIWI-7 still shows "Kiwi-7".
    EXPECT_EQ(r->body, item + "\n") << target;
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
  }
  auto missing = Get("/v1/produce/plum");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, kNotFound);
  // The 404 for a missing code keeps the whole fixed set, the JSON content type included, unlike
  // the plain text 404 of a path without a route.
  for (const auto& [name, value] : http::kFixedResponseHeaders) {
    EXPECT_EQ(missing->Header(name), value) << name;
  }
}

TEST_P(ReadAPITest, DeletedCodeIsGoneAndCanBePostedAgain) {
  Post({Item("fig")});
  // Posted as "fig" and deleted as "FIG": deleting ignores letter case just as reading does.
  auto removed = Request(server_->Port(), "DELETE", "/v1/produce/FIG");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204);
  EXPECT_EQ(removed->body, "");
  // A second deletion finds nothing and says so with 404 rather than repeating the 204.
  auto again = Request(server_->Port(), "DELETE", "/v1/produce/fig");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(again->body, kNotFound);
  auto gone = Get("/v1/produce/fig");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  Post({Item("fig")});
  auto back = Get("/v1/produce/fig");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
}

TEST_P(ReadAPITest, RouterRulesHoldForTheReadRoutes) {
  // A path that has a route but not for this method answers 405 with no body; a path without a
  // route answers 404 with text. "/V1" shows that paths, unlike codes, depend on letter case.
  const struct {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"PUT", "/v1/produce", 405, ""},
      {"PATCH", "/v1/produce", 405, ""},
      {"HEAD", "/v1/produce/x", 405, ""},
      {"HEAD", "/v1/produce", 405, ""},
      {"POST", "/v1/produce/x", 405, ""},
      {"GET", "/v1/produce/a/b", 404, "404 page not found\n"},
      {"GET", "/v1/produce//", 404, "404 page not found\n"},
      {"GET", "/V1/produce/x", 404, "404 page not found\n"},
      {"OPTIONS", "/v1/produce", 405, ""},
  };
  for (const auto& c : cases) {
    auto r = Request(server_->Port(), c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    // An answer to HEAD carries no body in HTTP, so there is nothing to compare.
    if (c.method != "HEAD") {
      EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    }
    EXPECT_FALSE(r->Header("Allow"));
  }
}

TEST_P(ReadAPITest, WithoutTheSettingsAnswersStayAsBefore) {
  // A second server over the same store, with neither setting given. The list path still exists
  // for POST, so GET there is 405, while a path with a code has no route at all and is 404.
  auto plain = Start({});
  const struct {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/v1/produce", 405},     {"GET", "/v1/produce/", 405},
      {"GET", "/v1/produce/x", 404},   {"DELETE", "/v1/produce/x", 404},
      {"OPTIONS", "/v1/produce", 405}, {"OPTIONS", "/health", 405},
  };
  for (const auto& c : cases) {
    auto r = Request(plain->Port(), c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
  }
}

TEST_P(ReadAPITest, PreflightAnswers204OnEveryRoutedPath) {
  // The settings are given as "1" here and as "true" in the fixture; both switch the routes on.
  auto s = Start({{"PREFLIGHT", "1"}, {"READAPI", "1"}});
  for (std::string target : {"/health", "/ready", "/v1/produce", "/v1/produce/", "/v1/produce/x"}) {
    // The three headers are those a browser sends when it asks whether a request from another
    // origin is permitted.
    auto r = Request(s->Port(), "OPTIONS", target,
                     {{"Origin", "http://elsewhere.test"},
                      {"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "content-type"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204) << target;
    EXPECT_EQ(r->body, "") << target;
    // The fixed headers, but for the two lists that name what the read
    // routes add: PUT and PATCH, and the conditional request headers.
    for (const auto& [name, value] : http::kFixedResponseHeaders) {
      // A copy, because two of the values are extended before the comparison.
      std::string want(value);
      if (name == "Access-Control-Allow-Methods") want += ", PUT, PATCH";
      if (name == "Access-Control-Allow-Headers") want += ", If-Match, If-None-Match";
      EXPECT_EQ(r->Header(name), want) << target << " " << name;
    }
  }
  // Switching the preflight on must not turn unrouted paths into 204 answers, and such a request
  // is still logged.
  auto unrouted = Request(s->Port(), "OPTIONS", "/nowhere");
  ASSERT_TRUE(unrouted);
  EXPECT_EQ(unrouted->status, 404);
  EXPECT_TRUE(s->WaitForStdout("/nowhere HTTP/1.1\" from ", 2s)) << s->Stdout();
}

// Accept: application/x-ndjson streams every item, one line each, in the
// order of the list; more items than one export page hold, so the stream
// crosses pages.
TEST_P(ReadAPITest, ExportStreamsEveryItemAsOneLineInIdOrder) {
  std::vector<std::string> posted;
  for (int i = 0; i < 2500; ++i) posted.push_back(Item(fmt::format("exp-{}", i), i));
  // Posts five batches of 500. The number of items must stay a multiple of 500, or the last range
  // would run past the end of the vector.
  for (std::size_t at = 0; at < posted.size(); at += 500) {
    Post(std::vector<std::string>(posted.begin() + at, posted.begin() + at + 500));
  }
  auto whole = Get("/v1/produce?limit=10000");
  ASSERT_TRUE(whole);
  std::string lines;
  // The list answer supplies the expected order, and the export must give the same items with a
  // newline after each in place of brackets and commas.
  for (const std::string& item : Items(whole->body)) lines += item + "\n";

  // The second form shows that the media type is matched without regard to letter case and that a
  // parameter after it does no harm.
  for (const char* accept : {"application/x-ndjson", "Application/X-NDJSON; q=1"}) {
    SCOPED_TRACE(accept);
    auto exported = Request(server_->Port(), "GET", "/v1/produce", {{"Accept", accept}});
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->status, 200);
    EXPECT_EQ(exported->Header("Content-Type"), "application/x-ndjson");
    // The answer is sent in chunks and announces no length beforehand.
    EXPECT_EQ(exported->Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(exported->body.size(), lines.size());
    // Compared as a plain condition, so that a failure does not print both texts of 2500 lines;
    // the size check above gives a first hint instead.
    EXPECT_TRUE(exported->body == lines);
  }
}

// Runs each test of the fixture once for each store, with the store's name in the name of the
// test.
INSTANTIATE_TEST_SUITE_P(Stores, ReadAPITest, AllStores(), StoreName);

}  // namespace
}  // namespace catalogue::e2e::read_api_test
