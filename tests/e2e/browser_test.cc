// A real browser on another origin: headless Chromium loads a page from a
// second local server and has it fetch() the API. A JSON POST needs the
// browser's preflight, so it is refused without PREFLIGHT and succeeds with
// it; with READAPI the page also reads the list back.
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

namespace e2e {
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

// Serves kPage to every request on a loopback port of its own: the page's
// origin differs from the API's by its port.
class PageServer {
 public:
  PageServer() {
    fd_ = ListenOnLoopback(port_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::string_view body = kPage;
      const std::string answer = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
          "{}\r\nConnection: close\r\n\r\n{}",
          body.size(), body);
      (void)!write(c, answer.data(), answer.size());
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The browser: CHROMIUM names it, else chromium on PATH.
std::string BrowserPath() {
  if (const char* set = std::getenv("CHROMIUM"); set != nullptr && *set != '\0') return set;
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/snap/bin"}) {
    const std::string path = std::string(dir) + "/chromium";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Loads url headless and returns the results the page wrote, in order; what
// went wrong when it wrote none.
std::vector<std::string> Visit(const std::string& browser, const std::string& url) {
  const std::string profile = std::filesystem::temp_directory_path() /
                              fmt::format("browser-test-{}-{}", getpid(), std::rand());
  std::filesystem::create_directories(profile);
  // Without the background-networking flags the browser reaches out to the
  // internet at start; as root it only starts without its sandbox.
  std::string command = fmt::format(
      "'{}' --headless --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir='{}' {} --virtual-time-budget=10000 --dump-dom '{}' 2>/dev/null",
      browser, profile, geteuid() == 0 ? "--no-sandbox" : "", url);
  std::string dom;
  if (FILE* p = popen(command.c_str(), "r"); p != nullptr) {
    std::array<char, 4096> buf;
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) dom.append(buf.data(), n);
    pclose(p);
  }
  std::filesystem::remove_all(profile);
  // Only the page's output, not the script's text that spells the markers.
  const std::size_t pre = dom.find("<pre id=\"out\">");
  const std::string out =
      pre == std::string::npos ? std::string() : dom.substr(pre, dom.find("</pre>", pre) - pre);
  std::vector<std::string> results;
  for (std::size_t at = out.find("result: "); at != std::string::npos;
       at = out.find("result: ", at + 1)) {
    const std::size_t end = out.find(" :end", at);
    if (end == std::string::npos) break;
    results.push_back(out.substr(at + 8, end - at - 8));
  }
  if (results.empty()) results.push_back("no result in: " + dom);
  return results;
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
  PageServer page;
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
}  // namespace e2e
