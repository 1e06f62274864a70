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

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Posts one item, then (when asked) gets the list, and writes what happened
// into the page for --dump-dom to show.
const char kPage[] = R"(<!doctype html>
<html><body><pre id="out">pending</pre><script>
const q = new URLSearchParams(location.search);
const api = q.get('api');
(async () => {
  const out = [];
  try {
    const r = await fetch(api + '/v1/produce', {
      method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify([{code: 'web-1', name: 'From a page', price: {amount: 7, currency: 'EUR'}}])});
    out.push('POST ' + r.status);
  } catch (e) {
    out.push('POST refused');
  }
  if (q.get('list')) {
    try {
      const r = await fetch(api + '/v1/produce');
      const items = await r.json();
      out.push('GET ' + r.status + ' ' + items.map(i => i.code).join(','));
    } catch (e) {
      out.push('GET refused');
    }
  }
  document.getElementById('out').textContent = 'result: ' + out.join('; ') + ' :end';
})();
</script></body></html>
)";

// Serves kPage to every request on a loopback port of its own: the page's
// origin differs from the API's by its port.
class PageServer {
 public:
  PageServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(listen(fd_, 16), 0);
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

// Loads url headless and returns the text the page wrote, or what went wrong.
std::string Visit(const std::string& browser, const std::string& url) {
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
  const std::size_t begin = dom.find("result: ");
  const std::size_t end = dom.find(" :end");
  if (begin == std::string::npos || end == std::string::npos) return "no result in: " + dom;
  return dom.substr(begin + 8, end - begin - 8);
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = BrowserPath();
    if (browser_.empty()) GTEST_SKIP() << "chromium is not installed (set CHROMIUM to its path)";
  }

  std::string VisitWith(std::map<std::string, std::string> env, bool list) {
    ServerOptions o;
    o.env = std::move(env);
    auto api = Server::Start(std::move(o));
    if (!api) return "API did not start";
    return Visit(browser_, fmt::format("http://127.0.0.1:{}/page?api=http://127.0.0.1:{}{}",
                                       page_.Port(), api->Port(), list ? "&list=1" : ""));
  }

  std::string browser_;
  PageServer page_;
};

TEST_F(BrowserTest, JSONPostFromAnotherOriginIsRefusedWithoutPreflight) {
  EXPECT_EQ(VisitWith({}, false), "POST refused");
}

TEST_F(BrowserTest, JSONPostFromAnotherOriginSucceedsWithPreflight) {
  EXPECT_EQ(VisitWith({{"PREFLIGHT", "true"}}, false), "POST 201");
}

TEST_F(BrowserTest, PageReadsTheListBackWithTheReadAPI) {
  EXPECT_EQ(VisitWith({{"PREFLIGHT", "true"}, {"READAPI", "true"}}, true),
            "POST 201; GET 200 web-1");
}

}  // namespace
}  // namespace e2e
