/*
 * Accepts TCP connections on one listening socket and deals them out in turn to the contexts of a
 * worker pool. Listen binds the socket and creates a pool if none was attached; Serve, which needs
 * a handler by then, runs the accept loop on the calling thread until Shutdown or a fatal error.
 * The mutex mu_ guards the listener, the pool pointer and serving_, while shared_ carries what
 * connections need, including the count that shutdown waits on. Each context has its own
 * connection list, walked by work posted to that context.
 */
#include "internal/http/server.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>
#include <utility>

#include "internal/http/connection.h"
#include "pkg/check/check.h"
#include "pkg/logging/logging.h"

namespace catalogue::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The system's message with a lower-case first letter, e.g. "address already
// in use".
std::string SystemMessage(const error_code& ec) {
  std::string m = ec.message();
  // The cast matters because std::tolower is undefined for negative values, which a plain char can
  // hold.
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// Retry accepts again at once, Backoff waits first, and Fatal ends Serve with an error.
enum class AcceptFailure { Retry, Backoff, Fatal };

AcceptFailure Classify(const error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_aborted || ec == e::interrupted || ec == e::try_again ||
      ec == e::would_block || ec == e::connection_reset || ec == e::no_permission ||
      ec.value() == EPROTO) {
    return AcceptFailure::Retry;
  }
  // Shortage of descriptors or memory does not pass by asking again at once; without a pause the
  // loop would spin.
  if (ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
      ec.value() == ENFILE) {
    return AcceptFailure::Backoff;
  }
  return AcceptFailure::Fatal;
}

}  // namespace

void ServerShared::ConnectionClosed() {
  // fetch_sub returns the old count, so 1 means this was the last connection. Taking the mutex
  // before notifying keeps the wake-up from falling between a waiter's check of the count and its
  // sleep.
  if (active.fetch_sub(1) == 1) {
    std::lock_guard lock(mu);
    drained.notify_all();
  }
}

// The listening socket and the context its accept loop runs on (the thread
// that calls Serve).
struct HTTPServer::Listener {
  // Declared first so that it is destroyed last, after the acceptor and timer that use it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer pause{ioc};         // the back-off after accept fails for lack of resources
  std::string address;                   // for messages: ":3000" or "[::]:3000"
  std::optional<errors::Error> failure;  // why accepting stopped, other than Shutdown

  asio::awaitable<void> AcceptLoop(HTTPServer& server);
};

asio::awaitable<void> HTTPServer::Listener::AcceptLoop(HTTPServer& server) {
  std::size_t next = 0;
  auto backoff = std::chrono::milliseconds(0);
  const std::span<asio::io_context* const> contexts = server.workers_->Contexts();
  for (;;) {
    asio::io_context& worker = *contexts[next];
    ConnectionList& connections = (*server.connections_)[next];
    error_code ec;
    // The socket is tied to the worker's context, not the listener's, so its later I/O completes
    // there.
    tcp::socket socket(worker);
    try {
      socket =
          co_await acceptor.async_accept(worker, asio::redirect_error(asio::use_awaitable, ec));
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    // Tested before ec, because closing the acceptor for shutdown also makes the accept fail, and
    // that must not count as a fatal error.
    if (server.shared_.shutting_down.load()) co_return;
    if (ec) {
      switch (Classify(ec)) {
        case AcceptFailure::Retry:
          continue;
        case AcceptFailure::Backoff:
          // Consecutive shortages wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time. A
          // successful accept resets the delay to 0.
          backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5),
                               std::chrono::milliseconds(1000));
          logging::Plain().Println(fmt::format("http: Accept error: {}; retrying in {}ms",
                                               SystemMessage(ec), backoff.count()));
          pause.expires_after(backoff);
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        case AcceptFailure::Fatal:
          failure = errors::Error(fmt::format("accept tcp {}: {}", address, SystemMessage(ec)));
          co_return;
      }
    }
    backoff = std::chrono::milliseconds(0);
    next = (next + 1) % contexts.size();
    socket.set_option(tcp::no_delay(true), ec);
    // Counted before the post, so a wait for zero includes a connection still queued for its
    // worker.
    server.shared_.active.fetch_add(1);
    asio::post(worker, [socket = std::move(socket), &server, &connections]() mutable {
      Connection::Start(std::move(socket), server.shared_, connections);
    });
  }
}

HTTPServer::HTTPServer(ServerOptions options, std::shared_ptr<workers::Pool> workers) {
  shared_.options = std::move(options);
  shared_.body_memory.SetLimit(shared_.options.body_memory);
  if (workers) Attach(std::move(workers));
}

HTTPServer::~HTTPServer() {
  shared_.shutting_down.store(true);
  {
    // Released before RunOnEachThread below, which locks mu_ itself and would deadlock.
    std::lock_guard lock(mu_);
    CloseListener();
    if (!owns_workers_ && workers_) CloseIdle();
  }
  if (owns_workers_) {
    // Destroys the connections still open while the shared state exists.
    workers_.reset();
  } else if (workers_) {
    // The pool outlives this server: its connections must be gone first.
    // Each closes after the answer it is working on, as at shutdown.
    {
      std::unique_lock lock(shared_.mu);
      // Unlike Shutdown, this wait has no deadline: a connection that stays open holds up the
      // destructor.
      shared_.drained.wait(lock, [this] { return shared_.active.load() == 0; });
    }
    // The last connection may still be in its destructor on its thread,
    // past the count: let every worker finish what it is running.
    RunOnEachThread([] {}, std::chrono::seconds(5));
  }
  listener_.reset();
}

void HTTPServer::Attach(std::shared_ptr<workers::Pool> workers) {
  workers_ = std::move(workers);
  // One list for each context, under the same index. Shared ownership lets work posted by
  // CloseIdle keep the lists alive.
  connections_ = std::make_shared<std::vector<ConnectionList>>(workers_->Size());
}

void HTTPServer::SetHandler(Handler handler) { shared_.handler = std::move(handler); }

errors::Status HTTPServer::Listen(std::int64_t port) {
  // Checked before the cast to unsigned short, which would turn 65536 into 0 and so ask the system
  // for any free port.
  if (port < 0 || port > 65535) {
    return errors::Fail(errors::Error(fmt::format("listen tcp: address {}: invalid port", port)));
  }
  std::lock_guard lock(mu_);
  if (shared_.shutting_down.load()) return errors::Fail(ErrServerClosed);
  if (listener_) return errors::Fail(errors::Error("http: server is already listening"));
  auto listener = std::make_unique<Listener>();
  const auto p = static_cast<unsigned short>(port);
  const std::string where = fmt::format("listen tcp :{}", port);
  error_code ec;

  // All interfaces, IPv6 with IPv4 peers on the same socket; IPv4 alone where
  // the system has no IPv6.
  tcp::acceptor& a = listener->acceptor;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), p);
  a.open(tcp::v6(), ec);
  // Must be set before bind to have an effect.
  if (!ec) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (ec == asio::error::address_family_not_supported ||
      ec == boost::system::errc::address_not_available) {
    error_code ignored;
    // The acceptor may still be open from the IPv6 attempt, and open fails on an open one.
    a.close(ignored);
    ec.clear();
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), p);
    a.open(tcp::v4(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
  }
  if (ec) {
    const char* step = a.is_open() ? "bind" : "socket";
    return errors::Fail(errors::Error(fmt::format("{}: {}: {}", where, step, SystemMessage(ec))));
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return errors::Fail(errors::Error(fmt::format("{}: listen: {}", where, SystemMessage(ec))));

  // For port 0 the system chose the port, so the real one is read back.
  const tcp::endpoint bound = a.local_endpoint(ec);
  listener->address =
      fmt::format("{}:{}", bound.address().is_v6() ? "[::]" : "0.0.0.0", bound.port());
  port_.store(bound.port());
  listener_ = std::move(listener);

  if (!workers_) {
    auto pool = workers::NewPool(shared_.options.threads);
    if (!pool) {
      // Out of descriptors or threads: no server without its pool.
      listener_.reset();
      port_.store(0);
      return errors::Fail(
          errors::Error(fmt::format("{}: worker pool: {}", where, pool.error().Message())));
    }
    Attach(std::move(*pool));
    owns_workers_ = true;
  }
  return {};
}

errors::Status HTTPServer::Serve() {
  CHECK(shared_.handler != nullptr, "Serve without a handler");
  Listener* listener = nullptr;
  {
    // Held only for this block: Shutdown needs mu_ while run blocks below.
    std::lock_guard lock(mu_);
    if (shared_.shutting_down.load()) return errors::Fail(ErrServerClosed);
    if (!listener_ || !listener_->acceptor.is_open())
      return errors::Fail(errors::Error("http: server is not listening"));
    serving_ = true;
    listener = listener_.get();
  }
  asio::co_spawn(listener->ioc, listener->AcceptLoop(*this), asio::detached);
  listener->ioc.run();

  std::lock_guard lock(mu_);
  // The loop has ended, so clearing this first makes CloseListener close the acceptor directly
  // instead of posting to a context nobody runs.
  serving_ = false;
  CloseListener();
  if (shared_.shutting_down.load() || !listener->failure) return {};
  return errors::Fail(*listener->failure);
}

errors::Status HTTPServer::ListenAndServe(std::int64_t port) {
  if (auto st = Listen(port); !st) return st;
  return Serve();
}

// The caller holds mu_, which keeps serving_ from changing between the test and the close.
void HTTPServer::CloseListener() {
  if (!listener_) return;
  if (serving_) {
    // The accept loop owns the acceptor while it runs; close it there.
    asio::post(listener_->ioc, [l = listener_.get()] {
      error_code ec;
      l->acceptor.close(ec);
      // Wakes a loop that is sitting out a back-off, so shutdown need not wait for the timer.
      l->pause.cancel();
    });
    return;
  }
  error_code ec;
  listener_->acceptor.close(ec);
}

void HTTPServer::CloseIdle() {
  if (!workers_) return;
  const std::span<asio::io_context* const> contexts = workers_->Contexts();
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    asio::post(*contexts[i], [lists = connections_, i] {
      for (Connection* c : (*lists)[i]) c->CloseForShutdown();
    });
  }
}

std::optional<boost::asio::any_io_executor> HTTPServer::Executor() {
  std::lock_guard lock(mu_);
  if (!workers_) return std::nullopt;
  return workers_->Contexts().front()->get_executor();
}

// Returns when every context has run fn or the timeout has passed, without telling which. It holds
// mu_ while waiting, so an fn that calls Executor would block until the timeout.
void HTTPServer::RunOnEachThread(const std::function<void()>& fn,
                                 std::chrono::milliseconds timeout) {
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left;
  };
  // Shared with the posted work, which may run after a timed-out call has returned.
  auto pending = std::make_shared<Pending>();
  std::lock_guard lock(mu_);
  if (!workers_) return;
  pending->left = workers_->Size();
  for (asio::io_context* ioc : workers_->Contexts()) {
    asio::post(*ioc, [pending, fn] {
      fn();
      std::lock_guard done(pending->mu);
      if (--pending->left == 0) pending->cv.notify_all();
    });
  }
  std::unique_lock wait(pending->mu);
  pending->cv.wait_for(wait, timeout, [&] { return pending->left == 0; });
}

errors::Status HTTPServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a Listen or Serve that takes the lock later sees it and refuses.
    shared_.shutting_down.store(true);
    CloseListener();
    CloseIdle();
  }
  std::unique_lock lock(shared_.mu);
  if (!shared_.drained.wait_until(lock, deadline, [this] { return shared_.active.load() == 0; })) {
    // Connections still busy are left open here; a later call can wait for them again.
    return errors::Fail(ErrDeadlineExceeded);
  }
  return {};
}

}  // namespace catalogue::http
