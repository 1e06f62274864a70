// Headless Chromium driven as a person would use a page: real key presses,
// typed text and mouse clicks sent over the DevTools protocol, and
// screenshots. The protocol runs over the two pipes of
// --remote-debugging-pipe (the browser reads commands from its descriptor 3
// and writes answers and events to 4, each message a JSON text ended by a
// NUL), so no port is opened for it.
//
// Not thread-safe: one test thread drives one browser.
#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace catalogue::e2e {

class DevToolsBrowser {
 public:
  // Starts the browser at path (see BrowserPath) with a profile of its own and
  // one page attached; null, with a test failure, when it does not start.
  static std::unique_ptr<DevToolsBrowser> Start(const std::string& path, int width = 1200,
                                                int height = 900);
  ~DevToolsBrowser();
  DevToolsBrowser(const DevToolsBrowser&) = delete;
  DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

  // Sends one command (to the page unless toBrowser) and waits for its
  // answer: the result object, or nothing when the browser answered an
  // error, went away or did not answer within timeout. What went wrong is
  // kept for LastError.
  std::optional<boost::json::value> Call(
      std::string_view method, boost::json::object params = {}, bool toBrowser = false,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Loads url and waits until the document has loaded.
  bool Open(const std::string& url);
  // The value of a JavaScript expression in the page (promises awaited), or
  // nothing when it threw.
  std::optional<boost::json::value> Evaluate(const std::string& expression);
  // Waits until expression is true in the page; false after timeout.
  bool WaitFor(const std::string& expression,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Scrolls the first element matching selector into view and clicks its
  // centre with the left mouse button; false when there is none.
  bool Click(const std::string& selector);
  // Moves the keyboard focus to the first element matching selector.
  bool Focus(const std::string& selector);
  // Types text into the focused element, as an input method would.
  bool Type(const std::string& text);
  // Presses and releases one key: "Enter", "Tab", "Escape" or "Backspace".
  bool Press(const std::string& key);
  // Writes a PNG of the page's viewport to path.
  bool Screenshot(const std::string& path);

  const std::string& LastError() const { return last_error_; }

 private:
  DevToolsBrowser() = default;
  bool Send(const boost::json::object& message);
  // The next whole message, or nothing after the deadline or on close.
  std::optional<boost::json::value> Receive(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string profile_;
  std::string session_;
  std::string buffer_;
  std::int64_t next_id_ = 1;
  std::string last_error_;
};

// Standard base64 (RFC 4648) decoded; nothing for text that is not.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace catalogue::e2e
