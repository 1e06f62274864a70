// Helpers for tests with a real browser: a page served from an origin of its
// own, and headless Chromium loading it and reporting what the page wrote.
#pragma once

#include <string>
#include <thread>
#include <vector>

namespace catalogue::e2e {

// Serves page to every request on a loopback port of its own: the page's
// origin differs from the API's by its port.
class PageServer {
 public:
  explicit PageServer(std::string page);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int Port() const { return port_; }

 private:
  void Serve();

  std::string page_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The browser: CHROMIUM names it, else chromium on PATH; empty when there is
// none.
std::string BrowserPath();

// Loads url headless and returns the results the page wrote into its
// <pre id="out">, each between "result: " and " :end", in order; what went
// wrong when it wrote none.
std::vector<std::string> Visit(const std::string& browser, const std::string& url);

}  // namespace catalogue::e2e
