// The catalogue page (WEBUI=true) used in headless Chromium as a person
// would: keys, typed text and clicks, over a server that needs a write
// token, over each store. Each step leaves a screenshot in
// build/test-output/catalogue-page/<store>/.
// Also the page's route itself: absent without WEBUI, refused without READAPI.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/harness_browser.h"
#include "tests/e2e/harness_devtools.h"
#include "tests/e2e/store_env.h"

namespace catalogue::e2e {
namespace {

namespace json = boost::json;

constexpr char kToken[] = "catalogue-page-token-0123456789";

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers Writer(const std::string& content_type = "application/json") {
  return {{"Content-Type", content_type}, {"Authorization", std::string("Bearer ") + kToken}};
}

// The stored amount of code, or -1 when it is not stored.
std::int64_t StoredAmount(int port, const std::string& code) {
  auto r = Request(port, "GET", "/v1/produce/" + code);
  if (!r || r->status != 200) return -1;
  return json::parse(r->body).at("price").at("amount").as_int64();
}

// Over each store: the feed that brings other people's changes differs.
class CataloguePageTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string path = BrowserPath();
    if (path.empty()) GTEST_SKIP() << "chromium is not installed (set CHROMIUM to its path)";
    ServerOptions o;
    o.env = store_.Env();
    o.env.insert({{"READAPI", "true"}, {"WEBUI", "true"}, {"WRITETOKENS", kToken}});
    server_ = Server::Start(std::move(o));
    ASSERT_TRUE(server_);
    ASSERT_TRUE(WaitReady(*server_));
    // 24 turnips after the two items the test works on, so that a page of 20
    // by name holds Kale and Lettuce and a second page follows.
    std::string batch = "[";
    for (int i = 1; i <= 24; ++i) {
      batch += fmt::format(
          R"({{"code":"T-{:02}","name":"Turnip {:02}","price":{{"amount":{},"currency":"EUR"}}}},)",
          i, i, 100 + i);
    }
    batch += R"({"code":"L-1","name":"Lettuce","price":{"amount":346,"currency":"USD"}},)";
    batch += R"({"code":"Y-1","name":"Yuzu","price":{"amount":480,"currency":"JPY"}}])";
    auto posted = Request(server_->Port(), "POST", "/v1/produce", Writer(), batch);
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 201) << posted->body;
    browser_ = DevToolsBrowser::Start(path);
    ASSERT_TRUE(browser_);
  }

  // Waits for the condition and, when settled, for the page's requests to
  // end; keeps a screenshot named after the step.
  void Step(const std::string& name, const std::string& condition, bool settled = true) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(browser_->WaitFor(settled ? condition + " && document.body.dataset.busy === '0'"
                                          : condition))
        << browser_->LastError() << "\npage: " << Text("document.querySelector('main').innerText");
    const std::string file =
        fmt::format("{}/catalogue-page/{}/{:02}-{}.png", FromTestBinary(E2E_OUTPUT_DIR), GetParam(),
                    ++steps_, name);
    EXPECT_TRUE(browser_->Screenshot(file)) << browser_->LastError();
  }

  std::string Text(const std::string& expression) {
    auto v = browser_->Evaluate(expression);
    if (!v || !v->is_string()) return "(" + browser_->LastError() + ")";
    return std::string(v->as_string());
  }

  // Rows shown, and whether one of them is exactly name.
  static std::string Rows() { return "document.querySelectorAll('#items tr').length"; }
  static std::string Cell(const std::string& code, int column) {
    return fmt::format(
        "(document.querySelector('#items tr[data-key=\"{}\"] td:nth-child({})') || "
        "{{}}).textContent",
        code, column);
  }
  void Click(const std::string& selector) {
    EXPECT_TRUE(browser_->Click(selector)) << browser_->LastError();
  }
  void Keys(std::initializer_list<std::string> keys) {
    for (const std::string& k : keys) EXPECT_TRUE(browser_->Press(k)) << browser_->LastError();
  }
  void Type(const std::string& text) { EXPECT_TRUE(browser_->Type(text)) << browser_->LastError(); }

  StoreEnv store_{GetParam()};
  std::unique_ptr<Server> server_;
  std::unique_ptr<DevToolsBrowser> browser_;
  int steps_ = 0;
};

TEST_P(CataloguePageTest, BrowseSearchAddChangeSeeOthersChangesAndDeleteWithTheKeyboard) {
  const int port = server_->Port();
  ASSERT_TRUE(browser_->Open(fmt::format("http://127.0.0.1:{}/", port))) << browser_->LastError();

  // Load: the first page by name, the total, money in the currency's unit.
  Step("loaded",
       Rows() + " === 20 && " +
           "document.getElementById('summary').textContent === '26 items in the catalogue'");
  EXPECT_EQ(Text("document.getElementById('page').textContent"), "Page 1 of 2");
  EXPECT_EQ(Text(Cell("l-1", 2)), "Lettuce");
  EXPECT_EQ(Text(Cell("l-1", 3)), "3.46 USD");
  EXPECT_EQ(Text(Cell("t-01", 3)), "1.01 EUR");
  EXPECT_EQ(Text("document.querySelector('#items tr:first-child td:nth-child(2)').textContent"),
            "Lettuce");
  // Every control has a name a screen reader can say.
  EXPECT_EQ(Text("JSON.stringify([...document.querySelectorAll('input, select, button')].filter("
                 "e => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') && "
                 "!e.textContent.trim()).map(e => e.outerHTML))"),
            "[]");

  Click("#next");
  Step("second-page",
       Rows() + " === 6 && document.getElementById('page').textContent === 'Page 2 of 2'");
  EXPECT_EQ(Text(Cell("y-1", 3)), "480 JPY");

  // Search with the keyboard: the text, then Enter.
  ASSERT_TRUE(browser_->Focus("#q")) << browser_->LastError();
  Type("LETT");
  Keys({"Enter"});
  Step("search", Rows() + " === 1 && " + Cell("l-1", 2) + " === 'Lettuce'");
  EXPECT_EQ(Text("document.getElementById('summary').textContent"),
            "1 match for “LETT” on this page");

  // Add: the fields in order with Tab; the first write asks for the token.
  ASSERT_TRUE(browser_->Focus("#add input[name=code]")) << browser_->LastError();
  Type("K-1");
  Keys({"Tab"});
  Type("Kale");
  Keys({"Tab"});
  Type("1.99");
  Keys({"Enter"});
  // The write waits for the token meanwhile.
  Step("token-asked", "document.getElementById('token').open", false);
  Type(kToken);
  Keys({"Enter"});
  Step("added", "document.getElementById('message').textContent === 'Kale was added at 1.99 USD.'");
  EXPECT_EQ(StoredAmount(port, "K-1"), 199);

  // Change a price: the editor opens on the price, typed text replaces it.
  Click("#clear");
  Step("all-again", Rows() + " === 20 && " + Cell("k-1", 2) + " === 'Kale'");
  Click("button[aria-label='Change the price of Lettuce']");
  Step("editing", "document.activeElement && document.activeElement.name === 'amount'");
  Type("2.49");
  Keys({"Enter"});
  Step(
      "price-changed",
      "document.getElementById('message').textContent === 'The price of Lettuce is now 2.49 USD.'");
  EXPECT_EQ(StoredAmount(port, "L-1"), 249);

  // Someone else changes the price while it is being edited: 412, said plainly.
  Click("button[aria-label='Change the price of Lettuce']");
  Step("editing-again", "document.activeElement && document.activeElement.name === 'amount'");
  auto other = Request(port, "PATCH", "/v1/produce/L-1", Writer("application/merge-patch+json"),
                       R"({"price":{"amount":275}})");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->status, 200) << other->body;
  Type("2.59");
  Keys({"Enter"});
  Step("conflict",
       "document.getElementById('message').textContent.startsWith('Not saved: someone "
       "else changed Lettuce after you opened it; it now costs 2.75 USD.')");
  EXPECT_EQ(StoredAmount(port, "L-1"), 275);
  EXPECT_EQ(Text(Cell("l-1", 3)), "2.75 USD");

  // A change made elsewhere (as with curl) appears without a reload.
  auto elsewhere = Request(port, "PATCH", "/v1/produce/k-1", Writer("application/merge-patch+json"),
                           R"({"price":{"amount":310}})");
  ASSERT_TRUE(elsewhere);
  ASSERT_EQ(elsewhere->status, 200) << elsewhere->body;
  Step("live-change", Cell("k-1", 3) + " === '3.10 USD'");
  EXPECT_NE(Text(Cell("k-1", 2)).find("changed just now"), std::string::npos);

  // Delete, after a confirmation that starts on "Keep it": Tab, then Enter.
  Click("button[aria-label='Delete Kale']");
  Step("confirm-delete",
       "document.getElementById('confirm').open && "
       "document.activeElement.value === 'keep'");
  Keys({"Tab", "Enter"});
  Step("deleted", "document.getElementById('message').textContent === 'K-1 was deleted.' && " +
                      Cell("k-1", 2) + " === undefined");
  EXPECT_EQ(StoredAmount(port, "K-1"), -1);
  EXPECT_EQ(Text("document.getElementById('summary').textContent"), "26 items in the catalogue");
}

TEST_P(CataloguePageTest, APriceIsEnteredInTheCurrencysUnitAndOtherTextIsRefused) {
  const int port = server_->Port();
  ASSERT_TRUE(browser_->Open(fmt::format("http://127.0.0.1:{}/", port))) << browser_->LastError();
  ASSERT_TRUE(browser_->WaitFor("document.body.dataset.busy === '0'")) << browser_->LastError();
  const struct {
    const char* text;
    const char* currency;
    const char* want;  // the amount, or the error
  } cases[] = {
      {"3.46", "USD", "346"},
      {"3.4", "USD", "340"},
      {"3", "USD", "300"},
      {".5", "USD", "50"},
      {"1000", "JPY", "1000"},
      {"1.234", "KWD", "1234"},
      {"0.001", "KWD", "1"},
      {"-0.25", "EUR", "-25"},
      {"3.456", "USD", "USD has 2 decimal places."},
      {"10.5", "JPY", "JPY has no decimal places."},
      {"3,46", "USD", "Write the price as a number, e.g. 3.46."},
      {"", "USD", "Write the price as a number, e.g. 3.46."},
      {"1e3", "USD", "Write the price as a number, e.g. 3.46."},
      {"90071992547409.91", "USD", "9007199254740991"},
      {"90071992547409.92", "USD", "That price is too large."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.currency);
    EXPECT_EQ(Text(fmt::format("(r => String(r.error || r.amount))(parseAmount({}, {}))",
                               json::serialize(json::value(c.text)),
                               json::serialize(json::value(c.currency)))),
              c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CataloguePageTest, AllStores(), StoreName);

TEST(CataloguePageRouteTest, ServedOnlyWithWebUIWhichNeedsReadAPI) {
  {
    auto plain = Server::Start();
    ASSERT_TRUE(plain);
    auto r = Request(plain->Port(), "GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
  }
  {
    ServerOptions o;
    o.env = {{"READAPI", "true"}, {"WEBUI", "true"}};
    auto page = Server::Start(std::move(o));
    ASSERT_TRUE(page);
    auto r = Request(page->Port(), "GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_NE(r->Header("Content-Security-Policy").value_or("").find("connect-src 'self'"),
              std::string::npos);
    EXPECT_NE(r->body.find("<title>Produce catalogue</title>"), std::string::npos);
    EXPECT_EQ(Request(page->Port(), "POST", "/")->status, 405);
  }
  {
    ServerOptions o;
    o.env = {{"WEBUI", "true"}};
    o.wait_ready = false;
    auto refused = Server::Start(std::move(o));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->WaitExit(10s), 1);
    EXPECT_NE(refused->Stderr().find(
                  "load settings: WEBUI (WebUI): the page needs READAPI=true, which is not set"),
              std::string::npos)
        << refused->Stderr();
  }
}

TEST(OpenAPIRouteTest, TheDescriptionIsServedWithReadAPIOnly) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    int status;
  } cases[] = {
      {"without READAPI", {}, 404},
      {"with READAPI", {{"READAPI", "true"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.env = c.env;
    auto server = Server::Start(std::move(o));
    ASSERT_TRUE(server);
    auto r = Request(server->Port(), "GET", "/v1/openapi.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(r->Header("Content-Type").value_or(""), "application/json");
    std::error_code ec;
    const json::value doc = json::parse(r->body, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(doc.at("openapi").as_string().starts_with("3.1."));
    EXPECT_TRUE(doc.at("paths").as_object().contains("/v1/produce/{code}"));
  }
}

}  // namespace
}  // namespace catalogue::e2e
