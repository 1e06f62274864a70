// Helpers for the end-to-end tests and tools that put load on the server:
// process memory, the open-file limit, a request streamed from a thread of
// its own while the answer is read, and a keep-alive client that classifies
// what became of each request.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace catalogue::e2e {

class Connection;

// The resident set size of process pid in KiB, from /proc; nothing when it
// cannot be read.
std::optional<long> RssKiB(pid_t pid);

// Raises this process's soft limit on open descriptors to at least want
// (within the hard limit). Returns the soft limit now in force.
long RaiseOpenFileLimit(long want);

// Sends bytes on descriptor fd from a background thread: first head, then
// the pieces that next yields until it yields nothing or sending fails.
// The destructor waits for the thread.
class StreamSender {
 public:
  using Next = std::function<std::optional<std::string>()>;
  StreamSender(int fd, std::string head, Next next);
  ~StreamSender();

  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  // Waits for the thread; true when everything was sent.
  bool Join();
  std::size_t Sent() const { return sent_.load(); }

 private:
  std::atomic<std::size_t> sent_{0};
  bool complete_ = false;
  std::thread thread_;
};

// One keep-alive client connection that sends whole requests and reads
// whole answers, telling an answer from a connection closed without one and
// from a broken or missing answer. It connects again after a close.
class Client {
 public:
  struct Outcome {
    enum Kind {
      Answered,    // a complete answer
      Unanswered,  // the connection ended before any byte of an answer
      Refused,     // no connection could be made
      Broken,      // part of an answer, or none within the timeout
    };
    Kind kind = Broken;
    int status = 0;
    std::string body;
    bool close = false;  // the answer carried "Connection: close"
  };

  explicit Client(int port);
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Outcome RoundTrip(std::string_view request, std::chrono::milliseconds timeout);

 private:
  void disconnect();
  // Fills buf_ to at least n bytes; false on close, error or the deadline.
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);

  int port_;
  std::unique_ptr<Connection> conn_;
  std::string buf_;
};

// A POST /v1/produce request of body, for a Client.
std::string ProduceRequest(std::string_view body);
// A JSON array holding one item with code.
std::string OneItem(std::string_view code);

}  // namespace catalogue::e2e
