// A real browser on another origin: headless Chromium loads a page from a
// second local server and has it fetch() the API. A JSON POST needs the
// browser's preflight, so it is refused without PREFLIGHT and succeeds with
// it; with READAPI the page also reads the list back. With WRITETOKENS the
// page writes with a bearer token, which the preflight must allow, and reads
// the Link header of a list, which the answer must expose.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/harness_browser.h"

namespace catalogue::e2e {
namespace {

// For each API named in the query (apis=url,url,... and list=1,0,... in the
// same order) posts one item, then, when asked, gets the list; writes what
// happened to each into the page for --dump-dom to show, one line each.
const char kPage[] = R"(<!doctype html>
<html><body><pre id="out">pending</pre><script>
const q = new URLSearchParams(location.search);
const apis = q.get('apis').split(',');
const lists = q.get('list').split(',');
async function visit(api, list) {
  const out = [];
  try {
    const r = await fetch(api + '/v1/produce', {
      method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify([{code: 'web-1', name: 'From a page', price: {amount: 7, currency: 'EUR'}}])});
    out.push('POST ' + r.status);
  } catch (e) {
    out.push('POST refused');
  }
  if (list === '1') {
    try {
      const r = await fetch(api + '/v1/produce');
      const items = await r.json();
      out.push('GET ' + r.status + ' ' + items.map(i => i.code).join(','));
    } catch (e) {
      out.push('GET refused');
    }
  }
  return 'result: ' + out.join('; ') + ' :end';
}
(async () => {
  const lines = [];
  for (let i = 0; i < apis.length; ++i) lines.push(await visit(apis[i], lists[i]));
  document.getElementById('out').textContent = lines.join('\n');
})();
</script></body></html>
)";

// Writes with the token of the query (api=url&token=...): a POST, the same
// without the token, a price changed with If-Match (and refused with a stale
// tag), a DELETE; reads the Link of a page of one item and an item's ETag.
// Writes one result line.
const char kTokenPage[] = R"(<!doctype html>
<html><body><pre id="out">pending</pre><script>
const q = new URLSearchParams(location.search);
const api = q.get('api');
const auth = {'Authorization': 'Bearer ' + q.get('token')};
const json = {'Content-Type': 'application/json'};
const item = code => JSON.stringify([{code: code, name: 'Leek', price: {amount: 120, currency: 'EUR'}}]);
async function step(name, f) {
  try { return name + ' ' + await f(); } catch (e) { return name + ' refused'; }
}
(async () => {
  const out = [];
  out.push(await step('POST', async () => (await fetch(api + '/v1/produce', {
    method: 'POST', headers: {...json, ...auth}, body: item('web-a')})).status));
  out.push(await step('POST', async () => (await fetch(api + '/v1/produce', {
    method: 'POST', headers: {...json, ...auth}, body: item('web-b')})).status));
  out.push(await step('POST without token', async () => (await fetch(api + '/v1/produce', {
    method: 'POST', headers: json, body: item('web-c')})).status));
  out.push(await step('GET', async () => {
    const r = await fetch(api + '/v1/produce?limit=1');
    return r.status + ' Link ' + (r.headers.get('Link') === null ? 'hidden' : 'read');
  }));
  // Change a price as a back-office page would: read the item's ETag, write
  // with If-Match and the token; a second write with the old tag is refused.
  let tag = null;
  out.push(await step('GET item', async () => {
    const r = await fetch(api + '/v1/produce/web-b');
    tag = r.headers.get('ETag');
    return r.status + ' ETag ' + (tag === null ? 'hidden' : 'read');
  }));
  const patch = amount => ({method: 'PATCH', body: JSON.stringify({price: {amount: amount}}),
    headers: {'Content-Type': 'application/merge-patch+json', 'If-Match': tag, ...auth}});
  out.push(await step('PATCH', async () => {
    const r = await fetch(api + '/v1/produce/web-b', patch(99));
    return r.status + ' ' + (await r.json()).price.amount;
  }));
  out.push(await step('PATCH stale', async () => (await fetch(api + '/v1/produce/web-b',
    patch(98))).status));
  out.push(await step('DELETE', async () => (await fetch(api + '/v1/produce/web-a', {
    method: 'DELETE', headers: auth})).status));
  out.push(await step('DELETE without token', async () => (await fetch(api + '/v1/produce/web-b', {
    method: 'DELETE'})).status));
  document.getElementById('out').textContent = 'result: ' + out.join('; ') + ' :end';
})();
</script></body></html>
)";

TEST(BrowserTest, PageOnAnotherOriginChangesAPriceWithIfMatchAndATokenAndReadsExposedHeaders) {
  const std::string browser = BrowserPath();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed (set CHROMIUM to its path)";
  const std::string token = "browser-write-token-0123456789";
  ServerOptions o;
  o.env = {{"PREFLIGHT", "true"}, {"READAPI", "true"}, {"WRITETOKENS", token}};
  auto api = Server::Start(std::move(o));
  ASSERT_TRUE(api);
  PageServer page(kTokenPage);
  const std::vector<std::string> got =
      Visit(browser, fmt::format("http://127.0.0.1:{}/page?api=http://127.0.0.1:{}&token={}",
                                 page.Port(), api->Port(), token));
  ASSERT_EQ(got.size(), 1u) << got.front();
  EXPECT_EQ(got[0],
            "POST 201; POST 201; POST without token 401; GET 200 Link read; GET item 200 ETag "
            "read; PATCH 200 99; PATCH stale 412; DELETE 204; DELETE without token 401");
  // What the page changed, seen from outside the browser.
  EXPECT_EQ(Request(api->Port(), "GET", "/v1/produce/web-a")->status, 404);
  auto changed = Request(api->Port(), "GET", "/v1/produce/web-b");
  ASSERT_EQ(changed->status, 200);
  EXPECT_NE(changed->body.find(R"("amount":99)"), std::string::npos) << changed->body;
  EXPECT_EQ(Request(api->Port(), "GET", "/v1/produce/web-c")->status, 404);
}

// One browser visit for every case: the page on its own origin posts to one
// API server per case, each started with the case's settings.
TEST(BrowserTest, JSONPostFromAnotherOriginNeedsPreflightAndReadsTheListBack) {
  const std::string browser = BrowserPath();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed (set CHROMIUM to its path)";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool list;
    std::string want;
  } cases[] = {
      {"refused without PREFLIGHT", {}, false, "POST refused"},
      {"201 with PREFLIGHT", {{"PREFLIGHT", "true"}}, false, "POST 201"},
      {"the list read back with READAPI",
       {{"PREFLIGHT", "true"}, {"READAPI", "true"}},
       true,
       "POST 201; GET 200 web-1"},
  };
  PageServer page(kPage);
  std::vector<std::unique_ptr<Server>> apis;
  std::string urls, lists;
  for (const auto& c : cases) {
    ServerOptions o;
    o.env = c.env;
    apis.push_back(Server::Start(std::move(o)));
    ASSERT_TRUE(apis.back()) << c.name;
    if (!urls.empty()) {
      urls += ',';
      lists += ',';
    }
    urls += fmt::format("http://127.0.0.1:{}", apis.back()->Port());
    lists += c.list ? '1' : '0';
  }
  const std::vector<std::string> got = Visit(
      browser, fmt::format("http://127.0.0.1:{}/page?apis={}&list={}", page.Port(), urls, lists));
  ASSERT_EQ(got.size(), std::size(cases)) << got.front();
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i], cases[i].want);
  }
}

}  // namespace
}  // namespace catalogue::e2e
