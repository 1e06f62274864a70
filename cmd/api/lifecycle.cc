/*
 * Both kinds of stop become handlers on io_, and since Wait alone runs io_, first_ is touched by
 * one thread and needs no lock.
 */
#include "cmd/api/lifecycle.h"

#include <signal.h>

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

#include "pkg/check/check.h"

namespace catalogue::api {

StopWaiter::StopWaiter() {
  for (int sig : {SIGINT, SIGTERM}) {
    boost::system::error_code ec;
    signals_.add(sig, ec);
    CHECK(!ec, "cannot catch SIGINT and SIGTERM: " + ec.message());
  }
}

void StopWaiter::ServerStopped(errors::Error error) {
  boost::asio::post(io_, [this, error = std::move(error)]() mutable {
    if (!first_) first_.emplace(std::in_place_index<0>, std::move(error));
  });
}

StopWaiter::Stop StopWaiter::Wait() {
  signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
    // An error means the wait was cancelled, not that a signal came; a stop already recorded is
    // kept.
    if (!ec && !first_) first_.emplace(std::in_place_index<1>, sig);
  });
  // The pending wait keeps io_ busy, so run_one returns only after running a
  // handler.
  while (!first_) CHECK(io_.run_one() == 1, "the stop waiter ran out of work");
  return *first_;
}

}  // namespace catalogue::api
