// Finding items through the real binary, over every store: the q, currency
// and price filters, the sorted orders, their Link chains and bad values.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/store_env.h"

namespace catalogue::e2e::search_test {
namespace {

// The texts go into the JSON as they are, without escaping, so a quote or backslash in code or
// name would break the body. Doubled braces are fmt's way to print one brace.
std::string Item(std::string_view code, std::string_view name, int amount,
                 std::string_view currency = "EUR") {
  return fmt::format(R"({{"code":"{}","name":"{}","price":{{"amount":{},"currency":"{}"}}}})", code,
                     name, amount, currency);
}

// The "code" values of a list answer's items, in order.
std::vector<std::string> Codes(const std::string& body) {
  std::vector<std::string> out;
  const std::string key = "\"code\":\"";
  for (std::size_t at = body.find(key); at != std::string::npos; at = body.find(key, at)) {
    // Stepping past the key makes the next search start inside the value, so no match is found
    // twice. The value ends at the next quote, which holds for codes without escaped quotes.
    at += key.size();
    out.push_back(body.substr(at, body.find('"', at) - at));
  }
  return out;
}

// The parameter picks the store, and gtest builds a new fixture for each test and store. The tests
// compare whole lists and totals, so they rely on starting with an empty catalogue.
class SearchTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // strict_ is read once, here; assigning it after SetUp does not reach the running server.
    server_ = store_.StartServer({{"READAPI", "true"}, {"STRICT", strict_ ? "true" : "false"}});
    // A fatal failure in SetUp makes gtest skip the test body, which is why the helpers use
    // server_ without checking it.
    ASSERT_TRUE(server_);
  }

  std::optional<Response> Get(std::string_view target) {
    return Request(server_->Port(), "GET", target);
  }

  void Post(const std::vector<std::string>& items) { PostItems(*server_, items); }

  // The codes of a whole Link chain from `target`; every Link must carry
  // `carried` (the parameters of the first request).
  std::vector<std::string> Chain(std::string target, std::string_view carried) {
    std::vector<std::string> codes;
    // The bound ends a chain whose Links lead back to themselves, which would otherwise hang the
    // test.
    for (int pages = 0; pages < 1000; ++pages) {
      auto page = Get(target);
      // ASSERT_TRUE needs a function returning void, so a missing answer is recorded here and the
      // loop is left by hand.
      EXPECT_TRUE(page);
      if (!page) break;
      EXPECT_EQ(page->status, 200) << target << " " << page->body;
      const std::vector<std::string> got = Codes(page->body);
      codes.insert(codes.end(), got.begin(), got.end());
      auto link = page->Header("Link");
      if (!link) break;
      // An empty `carried` is found in any Link, so passing "" turns this check off.
      EXPECT_NE(link->find(carried), std::string::npos) << *link;
      // Takes what stands between the angle brackets: "</a?b>" has '>' at 5, so four characters
      // from 1 give "/a?b".
      target = link->substr(1, link->find('>') - 1);
    }
    return codes;
  }

  bool strict_ = false;
  // Declared before server_, so it is destroyed after it and the store outlives the server using
  // it.
  StoreEnv store_{GetParam()};
  std::unique_ptr<Server> server_;
};

TEST_P(SearchTest, FiltersFoldCaseCombineAndKeepIdOrder) {
  Post({Item("STRASSE-1", "Kiwi", 120), Item("K-2", "Große Straße Apfel", 250),
        Item("K-3", "ÄPFEL", 300, "USD"), Item("K-4", "Lettuce", 90, "USD")});
  auto all = Get("/v1/produce");
  ASSERT_TRUE(all);
  const std::vector<std::string> order = Codes(all->body);
  // Puts the expected codes in the order of the unfiltered list, since the test cannot know
  // beforehand which ids the items get.
  auto inOrder = [&](std::vector<std::string> codes) {
    std::vector<std::string> out;
    for (const auto& c : order) {
      if (std::find(codes.begin(), codes.end(), c) != codes.end()) out.push_back(c);
    }
    return out;
  };
  // "Straße" folds to "strasse" and so finds a code as well as a name, while "äpfel" keeps its
  // umlaut and does not match "Apfel" in K-2. Both price bounds are inclusive: 120 and 250
  // themselves match.
  const struct {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"q=Stra%C3%9Fe", {"STRASSE-1", "K-2"}},
      {"q=%C3%A4pfel", {"K-3"}},
      {"q=k-", {"K-2", "K-3", "K-4"}},
      {"currency=usd", {"K-3", "K-4"}},
      {"min_price=120&max_price=250", {"STRASSE-1", "K-2"}},
      {"q=apfel&currency=EUR&max_price=250", {"K-2"}},
      {"q=durian", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Limit 1 forces a walk along the Links when several items match, limit 1000 fits them in one
    // page; both must give the same list.
    for (int limit : {1, 1000}) {
      const std::string query = fmt::format("limit={}&{}", limit, c.query);
      EXPECT_EQ(Chain("/v1/produce?" + query, ""), inOrder(c.want));
    }
    auto first = Get(std::string("/v1/produce?") + c.query);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->Header("X-Total-Count")) << "a filtered answer carries no total";
  }
}

TEST_P(SearchTest, ASparseChainCarriesItsFiltersAndYieldsEveryMatch) {
  std::vector<std::string> items;
  std::vector<std::string> rare;
  for (int i = 0; i < 300; ++i) {
    // True for 3, 44, 85 and so on up to 290: 8 matches among 300 items, far apart in the
    // catalogue.
    const bool match = i % 41 == 3;
    items.push_back(Item(fmt::format("P-{}", i), match ? "Durian" : "Apple", i));
    if (match) rare.push_back(fmt::format("P-{}", i));
  }
  Post(items);
  // All matches share one name, so pages of two must continue correctly between equal sort keys.
  // The Link has to repeat q as it was sent, capitals included.
  std::vector<std::string> got = Chain("/v1/produce?limit=2&q=DURIAN&sort=name", "&q=DURIAN");
  std::vector<std::string> want = Chain("/v1/produce?limit=2&q=durian", "&q=durian");
  EXPECT_EQ(want.size(), rare.size());
  // Only membership is compared, but sorting keeps duplicates, so an item returned on two pages
  // still fails the test.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  std::sort(rare.begin(), rare.end());
  EXPECT_EQ(got, rare);
  EXPECT_EQ(want, rare);
}

TEST_P(SearchTest, SortedOrdersPageByFoldedTextWithTotalCount) {
  Post({Item("b-2", "pear", 1), Item("A-1", "Zucchini", 1), Item("c-3", "apple", 1)});
  EXPECT_EQ(Chain("/v1/produce?limit=1&sort=code", "&sort=code"),
            (std::vector<std::string>{"A-1", "b-2", "c-3"}));
  // Plain byte order would put "Zucchini" first, as capitals precede small letters; folded, it
  // comes last.
  EXPECT_EQ(Chain("/v1/produce?limit=2&sort=name", "&sort=name"),
            (std::vector<std::string>{"c-3", "b-2", "A-1"}));
  auto sorted = Get("/v1/produce?sort=name&limit=1");
  ASSERT_TRUE(sorted);
  // The total counts the whole catalogue, not the one item on this page.
  EXPECT_EQ(sorted->Header("X-Total-Count"), "3");
  auto byId = Get("/v1/produce?sort=id");
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->Header("X-Total-Count"), "3");
  auto plain = Get("/v1/produce?limit=1");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Header("X-Total-Count")) << "the plain list answers as before";
  EXPECT_EQ(plain->Header("Link")->find("&sort"), std::string::npos);
}

// PUT and PATCH move an item in the filters and the sorted orders at once;
// a conditional DELETE takes it out of them.
TEST_P(SearchTest, ChangesOfAnItemMoveItInSearch) {
  Post({Item("b-2", "pear", 1), Item("A-1", "Zucchini", 1), Item("c-3", "apple", 1)});
  const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
  // The path says a-1 while the stored code is A-1: lookup by code ignores case.
  auto put = Request(server_->Port(), "PUT", "/v1/produce/a-1", json, Item("A-1", "Banana", 2));
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  const std::vector<std::pair<std::string, std::string>> patch{
      {"Content-Type", "application/merge-patch+json"}};
  auto patched = Request(server_->Port(), "PATCH", "/v1/produce/c-3", patch, R"({"name":"Yam"})");
  ASSERT_TRUE(patched);
  ASSERT_EQ(patched->status, 200) << patched->body;
  // PATCH changed only the name, so c-3 keeps price 1 and min_price=2 finds A-1 alone. The names
  // are now Banana, pear and Yam.
  const struct {
    const char* target;
    std::vector<std::string> want;
  } cases[] = {
      {"/v1/produce?q=banana", {"A-1"}},
      {"/v1/produce?q=zucchini", {}},
      {"/v1/produce?q=yam", {"c-3"}},
      {"/v1/produce?q=apple", {}},
      {"/v1/produce?min_price=2", {"A-1"}},
      {"/v1/produce?limit=1&sort=name", {"A-1", "b-2", "c-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Chain(c.target, ""), c.want);
  }
  // Nothing changes c-3 after the PATCH, so the tag from that answer is still current and If-Match
  // lets the DELETE through.
  const std::string tag = patched->Header("ETag").value_or("");
  auto removed = Request(server_->Port(), "DELETE", "/v1/produce/c-3", {{"If-Match", tag}});
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 204);
  EXPECT_EQ(Chain("/v1/produce?limit=1&sort=name", ""), (std::vector<std::string>{"A-1", "b-2"}));
  EXPECT_EQ(Chain("/v1/produce?q=yam", ""), std::vector<std::string>{});
}

TEST_P(SearchTest, BadValuesAreBadRequests) {
  Post({Item("a", "Pear", 1)});
  auto idCursor = Get("/v1/produce?limit=1");
  ASSERT_TRUE(idCursor);
  // 9223372036854775808 is one more than a signed 64-bit integer can hold. An empty currency,
  // price or sort is refused, unlike an empty q below.
  const std::string bad[] = {
      "currency=EURO",
      "currency=",
      "currency=E1R",
      "min_price=1.5",
      "min_price=",
      "max_price=9223372036854775808",
      "max_price=+1",
      "sort=price",
      "sort=",
      "q=%zz",
      "sort=name&cursor=0000000000000000",
  };
  for (const auto& query : bad) {
    auto r = Get("/v1/produce?" + query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << query;
    EXPECT_EQ(r->body, "{\"message\":\"Bad Request\"}\n") << query;
  }
  // The lowest signed 64-bit value is still a legal bound, and an empty q is accepted.
  for (const char* query : {"min_price=-9223372036854775808", "q=", "sort=id", "sort=code"}) {
    auto r = Get(std::string("/v1/produce?") + query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << query;
  }
}

// Runs each TEST_P above once per value of AllStores(); StoreName supplies the suffix of the test
// names.
INSTANTIATE_TEST_SUITE_P(Stores, SearchTest, AllStores(), StoreName);

}  // namespace
}  // namespace catalogue::e2e::search_test
