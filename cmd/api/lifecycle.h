// The process's wait for its end: the first of the server task stopping by
// itself and SIGINT or SIGTERM, as Boost.Beast's example servers do it, with
// an Asio signal_set on an io_context of the waiter's own.
//
//   StopWaiter stops;                    // SIGINT and SIGTERM are caught now
//   std::thread task([&] { stops.ServerStopped(server.Run()); });
//   auto first = stops.Wait();           // index 0: the error, 1: the signal
//
// Signals: from construction on, SIGINT and SIGTERM no longer end the process.
// A signal that comes before Wait is kept for it; after Wait has returned
// nothing runs the io_context, so later signals are caught and dropped: they
// change nothing. Destruction undoes the registration (both signals end the
// process again), so a process that must stay deaf to them until it ends
// keeps its waiter until then.
//
// Thread safety: ServerStopped may be called from any thread while the waiter
// lives and never blocks; Wait is called once, from one thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <optional>
#include <variant>

#include "pkg/errors/errors.h"

namespace catalogue::api {

class StopWaiter {
 public:
  // What ended the wait: the error the server task handed over, or the
  // number of the signal that came.
  using Stop = std::variant<errors::Error, int>;

  // Registers SIGINT and SIGTERM. A registration the system refuses is a
  // CHECK failure.
  StopWaiter();

  StopWaiter(const StopWaiter&) = delete;
  StopWaiter& operator=(const StopWaiter&) = delete;

  // Hands over the error that ended serving. Only the first stop counts: one
  // that comes after a signal, or after Wait has returned, is dropped.
  void ServerStopped(errors::Error error);

  // Blocks until a signal has come or ServerStopped has been called, and
  // returns which. When both are there on waking, either may be returned.
  Stop Wait();

 private:
  boost::asio::io_context io_{1};
  boost::asio::signal_set signals_{io_};
  std::optional<Stop> first_;  // set by handlers of io_, which run only inside Wait
};

}  // namespace catalogue::api
