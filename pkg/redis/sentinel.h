// What the client asks of Redis Sentinel: which server is the primary of a
// name now (SENTINEL get-master-addr-by-name), and word of each failover
// (the +switch-master messages a sentinel publishes).
//
// SentinelLink is a plain connection to one sentinel at a time, owned by one
// io_context thread like the Client: every member is called on that thread.
// Each step has its own deadline, after which the connection is closed and
// the step fails. Connect leaves the sentinel connected before, if any; Close
// ends the step in progress at once and every later one fails, so one Close
// stops a caller that goes through several sentinels. Sentinels are asked
// without AUTH.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/redis/reply.h"
#include "pkg/redis/url.h"

namespace catalogue::redis {

class SentinelLink : public std::enable_shared_from_this<SentinelLink> {
 public:
  using Executor = boost::asio::io_context::executor_type;
  using Duration = std::chrono::steady_clock::duration;

  explicit SentinelLink(Executor executor);

  // Resolves and connects within timeout.
  boost::asio::awaitable<errors::Status> Connect(const Endpoint& sentinel, Duration timeout);
  // Sends a command in wire form and reads its reply within timeout.
  boost::asio::awaitable<errors::Result<Reply>> Call(std::string command, Duration timeout);
  // The next reply or message pushed by the sentinel, with no deadline (a
  // subscription waits for as long as the sentinel stays).
  boost::asio::awaitable<errors::Result<Reply>> Next();
  // Closes the connection; a later Connect may make another.
  void Disconnect();
  // Closes the connection for good; the step in progress fails. Idempotent.
  void Close();

 private:
  boost::asio::awaitable<errors::Result<Reply>> Read(std::optional<Duration> timeout);
  void Arm(Duration timeout);

  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer deadline_;
  std::unique_ptr<ReplyReader> reader_;  // anew for each connection
  std::vector<char> input_;
  bool expired_ = false;
  bool closed_ = false;
};

// The primary named by url (a sentinel URL), asked over link of each of its
// sentinels in turn until one knows it. Each sentinel gets timeout to connect
// and timeout to answer; the link is left closed.
boost::asio::awaitable<errors::Result<Endpoint>> AskPrimary(std::shared_ptr<SentinelLink> link,
                                                            const URL& url,
                                                            SentinelLink::Duration timeout);

// The new primary's address when message is a +switch-master message about
// master ("<master> <old ip> <old port> <new ip> <new port>" as a pub/sub
// "message" array), else none.
std::optional<Endpoint> SwitchedPrimary(const Reply& message, std::string_view master);

}  // namespace catalogue::redis
