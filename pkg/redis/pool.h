// Pool: one Client per io_context of a multi-threaded server, so each server
// thread has its own pipelined connection and no call crosses threads.
//
// A call made from one of the pool's io_contexts goes to that io_context's
// client; a call from anywhere else is handed to the clients in turn. The pool
// is available while every client's connection works; the handler given at
// construction hears each change of that state once (the first report
// included), with the reason of the client that failed. It runs on a client's
// thread under the pool's lock, so reports never cross or reorder.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/redis/client.h"
#include "pkg/redis/command.h"
#include "pkg/redis/exec_forms.h"
#include "pkg/redis/reply.h"
#include "pkg/redis/url.h"

namespace catalogue::redis {

class Pool : public ExecForms<Pool> {
 public:
  // One client for each io_context; each must be run by one thread and
  // outlive the pool.
  Pool(std::span<boost::asio::io_context* const> contexts, const URL& url, Options options = {},
       AvailabilityHandler on_change = {});
  ~Pool();

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Starts every client connecting. Once.
  void Start();

  // Closes every client: calls in progress fail with ErrClosed at once. Any thread.
  void Close();

  // Whether every client's connection works now. Any thread.
  bool Available() const;

  std::size_t Size() const { return clients_.size(); }

  // Client::ExecFormatted on the client of the calling io_context (see
  // above); the Exec forms (ExecForms) send their arguments through it.
  boost::asio::awaitable<errors::Result<Reply>> ExecFormatted(std::string command);
  // Client::ExecAll on the client of the calling io_context, likewise.
  boost::asio::awaitable<errors::Result<std::vector<Reply>>> ExecAll(
      std::vector<std::string> commands);

 private:
  struct Availability;

  // The client of the calling io_context, or null for a call from elsewhere.
  Client* Local(const boost::asio::any_io_executor& caller);
  Client& Next();

  std::shared_ptr<Availability> availability_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::atomic<std::size_t> next_{0};  // the turn of calls from other threads
};

}  // namespace catalogue::redis
