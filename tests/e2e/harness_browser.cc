/*
 * Lets a test load a page in headless Chromium from an origin other than the API's and collect
 * what its script wrote. PageServer listens from its constructor on and answers on a background
 * thread until it is destroyed, so it has to outlive the Visit that loads its page. Visit runs one
 * browser process to its end and cuts the results out of the DOM that the browser prints.
 */
#include "tests/e2e/harness_browser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/e2e/harness.h"

namespace catalogue::e2e {

PageServer::PageServer(std::string page) : page_(std::move(page)) {
  fd_ = ListenOnLoopback(port_);
  EXPECT_GE(fd_, 0);
  // Started last, since Serve uses page_ and fd_; connections made before the thread reaches
  // accept wait in the listen queue.
  thread_ = std::thread([this] { Serve(); });
}

PageServer::~PageServer() {
  // Wakes the thread blocked in accept, which then fails and ends Serve; without it the join below
  // could wait forever.
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  thread_.join();
}

void PageServer::Serve() {
  for (;;) {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    // The blank line that ends the request head may arrive split over several reads, so the whole
    // text so far is searched.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n{}",
        page_.size(), page_);
    (void)!write(c, answer.data(), answer.size());
    close(c);
  }
}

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
  // Without a closing tag the count becomes huge and substr stops at the end of dom.
  const std::string out =
      pre == std::string::npos ? std::string() : dom.substr(pre, dom.find("</pre>", pre) - pre);
  std::vector<std::string> results;
  for (std::size_t at = out.find("result: "); at != std::string::npos;
       at = out.find("result: ", at + 1)) {
    const std::size_t end = out.find(" :end", at);
    if (end == std::string::npos) break;
    // 8 is the length of "result: ". For "result: ok :end" at is 0 and end is 10, so 2 characters
    // from position 8 are taken.
    results.push_back(out.substr(at + 8, end - at - 8));
  }
  if (results.empty()) results.push_back("no result in: " + dom);
  return results;
}

}  // namespace catalogue::e2e
