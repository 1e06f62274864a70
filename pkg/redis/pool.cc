/*
 * Spreads commands over one client per io_context. A call made on one of those contexts stays with
 * that context's client, while a call from elsewhere is spawned on a client picked in rotation.
 * The clients' reports meet in one shared Availability, which counts the pool as up only while
 * every client is.
 */
#include "pkg/redis/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "pkg/check/check.h"
#include "pkg/redis/command.h"

namespace catalogue::redis {
namespace asio = boost::asio;

// Which clients work, and the pool's state last reported.
struct Pool::Availability {
  explicit Availability(std::size_t n, AvailabilityHandler handler)
      : on_change(std::move(handler)), up(n, false) {}

  void Set(std::size_t client, bool available, const std::string& reason) {
    std::lock_guard lock(mu);
    // A repeated report from a client must not be counted twice.
    if (up[client] != available) {
      up[client] = available;
      working += available ? 1 : -1;
    }
    // With two clients: the first up reports nothing, the second up reports true, one down reports
    // false, and the other down reports nothing more.
    const bool all = working == up.size();
    // Before the first report, one client up says nothing about the others,
    // but one client down settles it.
    const bool change = all ? reported != true : reported == true || (!reported && !available);
    if (!change) return;
    reported = all;
    // Stored before the handler runs, so a handler that asks Available() sees the new state. The
    // handler runs with mu held, which keeps reports in order, so it must not lead back into Set
    // on the same thread.
    state.store(all);
    if (on_change) on_change(all, all ? std::string() : reason);
  }

  const AvailabilityHandler on_change;
  std::mutex mu;
  std::vector<bool> up;
  std::size_t working = 0;
  std::optional<bool> reported;
  std::atomic<bool> state{false};
};

Pool::Pool(std::span<asio::io_context* const> contexts, const URL& url, Options options,
           AvailabilityHandler on_change)
    : availability_(std::make_shared<Availability>(contexts.size(), std::move(on_change))) {
  // Next takes a remainder by the number of clients, which must not be zero.
  CHECK(!contexts.empty(), "a pool needs at least one io_context");
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    clients_.push_back(std::make_unique<Client>(
        contexts[i]->get_executor(), url, options,
        [availability = availability_, i](bool available, const std::string& reason) {
          availability->Set(i, available, reason);
        }));
  }
}

Pool::~Pool() { Close(); }

void Pool::Start() {
  for (auto& client : clients_) client->Start();
}

void Pool::Close() {
  for (auto& client : clients_) client->Close();
}

bool Pool::Available() const { return availability_->state.load(); }

// Compares contexts by address rather than executors, so a caller on a strand of a client's
// context matches too. Null means the caller runs on none of them.
Client* Pool::Local(const asio::any_io_executor& caller) {
  const asio::execution_context* context = &asio::query(caller, asio::execution::context);
  for (auto& client : clients_) {
    if (&asio::query(client->GetExecutor(), asio::execution::context) == context) {
      return client.get();
    }
  }
  return nullptr;
}

Client& Pool::Next() {
  // Relaxed order is enough, as only the count matters: with 3 clients, a count of 4 picks index
  // 1.
  return *clients_[next_.fetch_add(1, std::memory_order_relaxed) % clients_.size()];
}

asio::awaitable<errors::Result<Reply>> Pool::ExecFormatted(std::string command) {
  if (Client* local = Local(co_await asio::this_coro::executor)) {
    co_return co_await local->ExecFormatted(std::move(command));
  }
  Client& client = Next();
  // Named rather than built inside the co_await expression: g++ 12 can free
  // such temporaries twice.
  auto call = client.ExecFormatted(std::move(command));
  // The call runs on the client's executor, and the caller resumes on its own.
  co_return co_await asio::co_spawn(client.GetExecutor(), std::move(call), asio::use_awaitable);
}

asio::awaitable<errors::Result<std::vector<Reply>>> Pool::ExecAll(
    std::vector<std::string> commands) {
  if (Client* local = Local(co_await asio::this_coro::executor)) {
    co_return co_await local->ExecAll(std::move(commands));
  }
  // The whole batch goes to one client.
  Client& client = Next();
  auto call = client.ExecAll(std::move(commands));
  co_return co_await asio::co_spawn(client.GetExecutor(), std::move(call), asio::use_awaitable);
}

}  // namespace catalogue::redis
