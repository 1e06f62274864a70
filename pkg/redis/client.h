// Client: one pipelined connection to a Redis server, owned by one io_context
// that a single thread runs (a server thread), and reconnected in the
// background for as long as the client is open.
//
// Calls are made on the client's own thread, so nothing inside is locked.
// Each call appends its command to the output and its completion to a FIFO;
// replies complete the FIFO's front in the order the commands were sent, so
// any number of coroutines may await calls on one connection at once. A call
// whose reply does not come within Options::call_timeout of its command being
// handed to the socket (time the command waits for the thread, busy with
// other work, is not counted) fails with ErrTimeout
// and the connection is dropped and made anew: every reply read afterwards
// belongs to a command sent on the new connection, so a late reply is never
// taken for another call's.
//
// While there is no working connection calls fail at once with ErrUnavailable;
// nothing waits in a queue for the connection to come back. A connection is
// working once it is connected (TCP_NODELAY for TCP), has passed AUTH and
// SELECT when the URL asks for them, has answered a PING with a message by
// that message (a peer answering +PONG to anything is not Redis), and has
// answered the health check. Reconnection waits backoff_start after a
// failure, doubling after each further failure up to backoff_max.
//
// With a redis+sentinel:// URL, each connection attempt first asks the
// sentinels, in turn, which server is the primary (each within
// connect_timeout) and the handshake adds ROLE, so that only a primary is
// taken. Meanwhile a link to one sentinel at a time hears of failovers
// (+switch-master): a connection to another server than the new primary is
// dropped, an attempt waiting out its back-off tries again at once, and the
// next attempt goes to the primary the message named (another sentinel may
// not know of the failover yet).
//
// Health check: on connecting and then every health_interval, a script that
// writes nothing but that Redis refuses as it would a write. No reply within
// health_timeout drops the connection (ErrTimeout), so a stalled server is
// noticed with no call in flight. READONLY (a demoted primary), MASTERDOWN
// or LOADING, as the answer to it or to any call, drops the connection and
// makes a new one, which reaches wherever the URL's name now leads; the call
// so answered gets that error reply. OOM or NOREPLICAS keeps the connection
// working (reads go on) but not available until a health check passes.
//
// An error reply of the server is a successful call whose Reply has kind
// kError; the Result's error is always one of the transport errors of
// pkg/redis/errors.h.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/redis/command.h"
#include "pkg/redis/exec_forms.h"
#include "pkg/redis/reply.h"
#include "pkg/redis/url.h"

namespace catalogue::redis {

struct Options {
  using Duration = std::chrono::steady_clock::duration;
  Duration call_timeout = std::chrono::seconds(2);     // from sending a command to its reply
  Duration connect_timeout = std::chrono::seconds(2);  // name lookup and connecting, each
  Duration backoff_start = std::chrono::milliseconds(25);
  Duration backoff_max = std::chrono::seconds(1);
  Duration health_interval = std::chrono::seconds(1);  // between health checks of a connection
  Duration health_timeout = std::chrono::seconds(1);   // from sending a health check to its reply
};

// Called on the client's thread when its connection starts working
// (available, empty reason) or stops working (not available, why). The first
// call reports the outcome of the first attempt; later calls only changes.
using AvailabilityHandler = std::function<void(bool available, const std::string& reason)>;

class Client : public ExecForms<Client> {
 public:
  using Executor = boost::asio::io_context::executor_type;

  Client(Executor executor, URL url, Options options = {}, AvailabilityHandler on_change = {});
  // Closes the client.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts connecting in the background. Any thread; once.
  void Start();

  // Fails the calls in progress with ErrClosed, closes the connection and
  // stops reconnecting; later calls fail with ErrClosed. Any thread.
  void Close();

  // Whether the connection is working now and its server takes writes, as
  // far as the last health check told. Any thread.
  bool Available() const;

  const Executor& GetExecutor() const;

  // Sends one command already in wire form (FormatCommand) and waits for its
  // reply; the Exec forms (ExecForms) send their arguments through it. On
  // the client's thread only.
  boost::asio::awaitable<errors::Result<Reply>> ExecFormatted(std::string command);
  // Several commands in wire form, sent back to back on one connection (so a
  // WAIT after a write counts that write's replicas); their replies in order,
  // or the first transport failure among them once every one is complete.
  boost::asio::awaitable<errors::Result<std::vector<Reply>>> ExecAll(
      std::vector<std::string> commands);
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace catalogue::redis
