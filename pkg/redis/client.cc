#include "pkg/redis/client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "pkg/check/check.h"
#include "pkg/redis/command.h"
#include "pkg/redis/errors.h"
#include "pkg/redis/sentinel.h"

namespace catalogue::redis {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using Socket = asio::generic::stream_protocol::socket;
using Completion = asio::any_completion_handler<void(errors::Result<Reply>)>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;

// A command sent (or about to be) and the completion waiting for its reply.
// The deadline counts from when the command is handed to the socket (never
// while it waits in the output behind other work of the thread); until
// then it is time_point::max().
struct Call {
  Clock::time_point deadline;
  Completion done;
};

std::string Milliseconds(Options::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// The health check: a script that writes nothing but, having no "no-writes"
// flag, is refused as a write would be (Redis 7 and later): READONLY on a
// replica, OOM over maxmemory, NOREPLICAS without enough replicas.
constexpr std::string_view kWriteProbe = "#!lua\nreturn 1";

// Error replies after which this connection is no use: the server was
// demoted (a failover moved the primary elsewhere), lost its primary, or is
// loading its data. A new connection may reach the new primary.
bool MustReconnect(const Reply& reply) {
  if (!reply.IsError()) return false;
  const std::string& text = reply.Text();
  return text.starts_with("READONLY") || text.starts_with("MASTERDOWN") ||
         text.starts_with("LOADING");
}

// Error replies of a working server that refuses every write.
bool RefusesWrites(const Reply& reply) {
  if (!reply.IsError()) return false;
  const std::string& text = reply.Text();
  return text.starts_with("OOM") || text.starts_with("NOREPLICAS");
}

// Whether a ROLE reply is a primary's.
bool IsPrimary(const Reply& reply) {
  return reply.Kind() == Reply::Type::kArray && !reply.Elements().empty() &&
         reply.Elements()[0].Kind() == Reply::Type::kString &&
         reply.Elements()[0].Text() == "master";
}

// What the health check's reply says of the server.
enum class Health { kWritable, kReadOnly, kReconnect, kForeign };

Health HealthOf(const Reply& reply) {
  if (MustReconnect(reply)) return Health::kReconnect;
  if (RefusesWrites(reply)) return Health::kReadOnly;
  if (reply.Kind() == Reply::Type::kInteger && reply.Integer() == 1) return Health::kWritable;
  // Any other error (a server too old for flags, a command the ACL denies)
  // cannot tell; a reply that no Redis gives is a peer that is not Redis.
  return reply.IsError() ? Health::kWritable : Health::kForeign;
}

}  // namespace

// One connection from connecting to dropping; a new one is made for each
// attempt, so nothing of a dropped connection (its socket, unread bytes,
// calls) can reach the next.
struct Session {
  explicit Session(const Client::Executor& executor)
      : socket(executor),
        resolver(executor),
        watchdog(executor),
        guard(executor),
        health(executor) {}

  Socket socket;
  asio::ip::tcp::resolver resolver;
  ReplyReader reader;
  std::vector<char> input = std::vector<char>(kReadChunk);
  std::string output;   // commands not yet handed to the socket
  std::string sending;  // commands being written
  bool writing = false;
  std::deque<Call> calls;       // in the order their commands were queued
  std::size_t unsent = 0;       // calls at the back whose commands are still in output
  std::uint64_t replies = 0;    // replies read and handed to their calls
  asio::steady_timer watchdog;  // expires at the front call's deadline
  asio::steady_timer guard;     // bounds name lookup and connecting
  asio::steady_timer health;    // the wait between health checks
  bool guard_expired = false;
  bool dropped = false;
  std::string reason;  // why it was dropped
  bool writable = true;
  std::string refusal;  // why writes are refused, while not writable
  std::string address;  // the server's host:port, for a sentinel URL the primary's
};

// One health check's reply, or none yet, and the timer that bounds the wait.
struct Probe {
  explicit Probe(const Client::Executor& executor) : timer(executor) {}

  std::optional<errors::Result<Reply>> reply;
  asio::steady_timer timer;
  // Session::replies once the probe's own reply has been read; its
  // completion runs a little later.
  std::uint64_t answered_at = 0;
};

struct Client::State : std::enable_shared_from_this<Client::State> {
  State(Executor ex, URL target, Options opts, AvailabilityHandler handler)
      : executor(ex),
        url(std::move(target)),
        options(opts),
        on_change(std::move(handler)),
        wake(ex),
        rest(ex) {}

  Executor executor;
  const URL url;
  const Options options;
  const AvailabilityHandler on_change;
  asio::steady_timer wake;           // Run sleeps on it between attempts and while connected
  asio::steady_timer rest;           // WatchFailovers sleeps on it after a round of refusals
  std::shared_ptr<Session> session;  // the current attempt or connection
  bool working = false;              // session passed its handshake
  bool closed = false;
  std::optional<bool> reported;
  std::atomic<bool> available{false};
  std::atomic<bool> started{false};
  // Sentinel URL only: the link asking for the primary, and the one that
  // hears of failovers; closed with the client.
  std::shared_ptr<SentinelLink> asking;
  std::shared_ptr<SentinelLink> watching;
  // The primary a +switch-master message named, for the next attempt: a
  // sentinel asked just after a failover may still name the old primary.
  std::optional<Endpoint> announced;

  void Report(bool up, const std::string& reason);
  void ReportSession(const std::shared_ptr<Session>& s);
  errors::Status Judge(const std::shared_ptr<Session>& s, const Reply& reply);
  void Complete(Call& call, errors::Result<Reply> result);
  void Drop(const std::shared_ptr<Session>& s, const errors::Error& callError, std::string reason);
  void DoClose();
  asio::awaitable<errors::Result<Reply>> Send(std::shared_ptr<Session> s, std::string command);
  asio::awaitable<errors::Result<std::vector<Reply>>> SendAll(std::shared_ptr<Session> s,
                                                              std::vector<std::string> commands);

  asio::awaitable<void> Run();
  asio::awaitable<errors::Status> Connect(std::shared_ptr<Session> s);
  asio::awaitable<errors::Status> ConnectTcp(std::shared_ptr<Session> s, Endpoint to);
  asio::awaitable<void> WatchFailovers();
  void Switched(const Endpoint& primary);
  asio::awaitable<errors::Status> ConnectTo(std::shared_ptr<Session> s,
                                            const asio::generic::stream_protocol::endpoint& to);
  asio::awaitable<errors::Status> Handshake(std::shared_ptr<Session> s);
  asio::awaitable<void> ReadLoop(std::shared_ptr<Session> s);
  asio::awaitable<void> WriteLoop(std::shared_ptr<Session> s);
  void StartDeadlines(const std::shared_ptr<Session>& s);
  asio::awaitable<void> Watchdog(std::shared_ptr<Session> s);
  asio::awaitable<void> HealthLoop(std::shared_ptr<Session> s);
  asio::awaitable<void> AwaitProbe(std::shared_ptr<Session> s, std::shared_ptr<Probe> p);
  void ArmGuard(const std::shared_ptr<Session>& s);
};

void Client::State::Report(bool up, const std::string& reason) {
  available.store(up);
  if (reported == up) return;
  reported = up;
  if (on_change) on_change(up, reason);
}

// Available while the session works and its server takes writes.
void Client::State::ReportSession(const std::shared_ptr<Session>& s) {
  if (session != s || !working) return;
  Report(s->writable, s->writable ? std::string() : s->refusal);
}

// Applies a health check's reply to the session; an error when the
// connection must be dropped.
errors::Status Client::State::Judge(const std::shared_ptr<Session>& s, const Reply& reply) {
  switch (HealthOf(reply)) {
    case Health::kWritable:
      s->writable = true;
      return {};
    case Health::kReadOnly:
      s->writable = false;
      s->refusal = "writes refused: " + reply.Text();
      return {};
    case Health::kReconnect:
      return errors::Fail(errors::Error(reply.Text()));
    case Health::kForeign:
      break;
  }
  std::ostringstream shown;
  shown << reply;
  return errors::Fail(
      errors::Error("health check: not a Redis reply: " + shown.str().substr(0, 60)));
}

// Completions run as handlers of their own, never inside the loop that
// completes them. Every caller awaits on this client's thread.
void Client::State::Complete(Call& call, errors::Result<Reply> result) {
  asio::post(executor, [done = std::move(call.done), result = std::move(result)]() mutable {
    std::move(done)(std::move(result));
  });
}

void Client::State::Drop(const std::shared_ptr<Session>& s, const errors::Error& callError,
                         std::string reason) {
  if (s->dropped) return;
  s->dropped = true;
  s->reason = std::move(reason);
  boost::system::error_code ignored;
  s->socket.close(ignored);
  s->resolver.cancel();
  s->watchdog.cancel();
  s->guard.cancel();
  s->health.cancel();
  for (Call& call : s->calls) Complete(call, errors::Fail(callError));
  s->calls.clear();
  s->unsent = 0;
  if (session == s) {
    working = false;
    available.store(false);
    wake.cancel();
  }
}

void Client::State::DoClose() {
  if (closed) return;
  closed = true;
  if (session) Drop(session, ErrClosed, "client closed");
  if (asking) asking->Close();
  if (watching) watching->Close();
  wake.cancel();
  rest.cancel();
}

asio::awaitable<errors::Result<Reply>> Client::State::Send(std::shared_ptr<Session> s,
                                                           std::string command) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(errors::Result<Reply>)>(
      [self = shared_from_this(), s = std::move(s),
       command = std::move(command)](Completion done) mutable {
        if (s->dropped) {
          Call call{Clock::now(), std::move(done)};
          self->Complete(call, errors::Fail(self->closed ? ErrClosed : ErrConnectionLost));
          return;
        }
        s->calls.push_back(Call{Clock::time_point::max(), std::move(done)});
        ++s->unsent;
        s->output += command;
        if (!s->writing) {
          // Marked here, not by the writer, so that one writer at a time owns
          // the socket's output whether co_spawn starts it now or later.
          s->writing = true;
          asio::co_spawn(self->executor, self->WriteLoop(s), asio::detached);
        }
      },
      asio::use_awaitable);
}

// The replies of several commands sent back to back on s; the first failure
// of any, once all are complete.
asio::awaitable<errors::Result<std::vector<Reply>>> Client::State::SendAll(
    std::shared_ptr<Session> s, std::vector<std::string> commands) {
  return asio::async_initiate<decltype(asio::use_awaitable),
                              void(errors::Result<std::vector<Reply>>)>(
      [self = shared_from_this(), s = std::move(s),
       commands = std::move(commands)](auto done) mutable {
        // The awaiting coroutine's own handler, kept as its type: wrapping
        // it in an any_completion_handler here recurses in Boost 1.81.
        using Handler = decltype(done);
        struct Gather {
          explicit Gather(Handler h) : done(std::move(h)) {}
          std::vector<std::optional<errors::Result<Reply>>> replies;
          std::size_t left = 0;
          Handler done;
        };
        auto gather = std::make_shared<Gather>(std::move(done));
        gather->replies.resize(commands.size());
        gather->left = commands.size();
        for (std::size_t i = 0; i < commands.size(); ++i) {
          Completion one = [gather, i](errors::Result<Reply> result) {
            gather->replies[i] = std::move(result);
            if (--gather->left != 0) return;
            std::vector<Reply> all;
            for (auto& reply : gather->replies) {
              if (!*reply) return std::move(gather->done)(errors::Fail(reply->error()));
              all.push_back(std::move(**reply));
            }
            std::move(gather->done)(std::move(all));
          };
          if (s->dropped) {
            Call call{Clock::now(), std::move(one)};
            self->Complete(call, errors::Fail(self->closed ? ErrClosed : ErrConnectionLost));
            continue;
          }
          s->calls.push_back(Call{Clock::time_point::max(), std::move(one)});
          ++s->unsent;
          s->output += commands[i];
        }
        if (!s->dropped && !s->writing) {
          s->writing = true;
          asio::co_spawn(self->executor, self->WriteLoop(s), asio::detached);
        }
      },
      asio::use_awaitable);
}

// The commands of the calls not yet sent go to the socket now: their
// deadlines start, and the watchdog re-arms when the front call is one.
void Client::State::StartDeadlines(const std::shared_ptr<Session>& s) {
  const bool front = s->unsent == s->calls.size();
  const Clock::time_point deadline = Clock::now() + options.call_timeout;
  for (auto it = s->calls.end() - static_cast<std::ptrdiff_t>(s->unsent); it != s->calls.end();
       ++it) {
    it->deadline = deadline;
  }
  s->unsent = 0;
  if (front) s->watchdog.cancel();
}

asio::awaitable<void> Client::State::WriteLoop(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  while (!s->dropped && !s->output.empty()) {
    std::swap(s->output, s->sending);
    StartDeadlines(s);
    auto [ec, n] = co_await asio::async_write(s->socket, asio::buffer(s->sending), kTuple);
    s->sending.clear();
    if (s->dropped) break;
    if (ec) Drop(s, ErrConnectionLost, "write: " + ec.message());
  }
  s->writing = false;
}

asio::awaitable<void> Client::State::ReadLoop(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  while (!s->dropped) {
    auto [ec, n] = co_await s->socket.async_read_some(asio::buffer(s->input), kTuple);
    if (s->dropped) co_return;
    if (ec) {
      Drop(s, ErrConnectionLost,
           ec == asio::error::eof ? "connection closed by the server" : "read: " + ec.message());
      co_return;
    }
    if (auto fed = s->reader.Feed({s->input.data(), n}); !fed) {
      Drop(s, ErrProtocol, "protocol error: " + fed.error().Message());
      co_return;
    }
    for (;;) {
      auto next = s->reader.Next();
      if (!next) {
        Drop(s, ErrProtocol, "protocol error: " + next.error().Message());
        co_return;
      }
      if (!next->has_value()) break;
      if (s->calls.size() == s->unsent) {
        Drop(s, ErrProtocol, "protocol error: a reply that no command asked for");
        co_return;
      }
      const bool reconnect = MustReconnect(**next);
      std::string why = reconnect ? (**next).Text() : std::string();
      Complete(s->calls.front(), std::move(**next));
      s->calls.pop_front();
      ++s->replies;
      if (reconnect) {
        Drop(s, ErrConnectionLost, std::move(why));
        co_return;
      }
    }
  }
}

asio::awaitable<void> Client::State::Watchdog(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  while (!s->dropped) {
    s->watchdog.expires_at(s->calls.empty() ? Clock::time_point::max() : s->calls.front().deadline);
    co_await s->watchdog.async_wait(kTuple);
    if (s->dropped) co_return;
    if (!s->calls.empty() && s->calls.front().deadline <= Clock::now()) {
      boost::system::error_code ec;
      if (s->socket.available(ec) > 0 && !ec) {
        // Bytes wait unread: the thread was busy past the deadline, not the
        // server slow. The read loop takes them before this looks again.
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }
      Drop(s, ErrTimeout, "no reply within " + Milliseconds(options.call_timeout));
    }
  }
}

// Every health_interval, the write probe with its own deadline: a server that
// stalls is noticed with no call in flight, one that stops taking writes (or
// starts again) changes the availability, one demoted is left.
asio::awaitable<void> Client::State::HealthLoop(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  while (!s->dropped) {
    s->health.expires_after(options.health_interval);
    co_await s->health.async_wait(kTuple);
    if (s->dropped) co_return;
    auto p = std::make_shared<Probe>(executor);
    p->timer.expires_after(options.health_timeout);
    asio::co_spawn(executor, AwaitProbe(s, p), asio::detached);
    if (!p->reply) co_await p->timer.async_wait(kTuple);
    if (s->dropped) co_return;
    // Bytes that wait unread when the thread was busy past the deadline may
    // hold the answer: the read loop takes them before this judges.
    const auto answered = [&] { return p->reply || s->replies >= p->answered_at; };
    boost::system::error_code ec;
    while (!answered() && !s->dropped && s->socket.available(ec) > 0 && !ec) {
      co_await asio::post(executor, asio::use_awaitable);
    }
    if (s->dropped) co_return;
    if (!answered()) {
      Drop(s, ErrTimeout,
           "no answer to the health check within " + Milliseconds(options.health_timeout));
      co_return;
    }
    while (!p->reply && !s->dropped) {  // read, its completion not yet run
      p->timer.expires_at(Clock::time_point::max());
      co_await p->timer.async_wait(kTuple);
    }
    if (s->dropped) co_return;
    if (!*p->reply) co_return;  // the session was dropped meanwhile
    if (auto st = Judge(s, **p->reply); !st) {
      Drop(s, ErrConnectionLost, st.error().Message());
      co_return;
    }
    ReportSession(s);
  }
}

asio::awaitable<void> Client::State::AwaitProbe(std::shared_ptr<Session> s,
                                                std::shared_ptr<Probe> p) {
  std::string probe = FormatCommand({"EVAL", kWriteProbe, "0"});
  p->answered_at = s->replies + s->calls.size() + 1;
  auto sent = Send(s, std::move(probe));
  p->reply = co_await std::move(sent);
  p->timer.cancel();
}

// Name lookup and connecting end with an error when the guard expires first.
void Client::State::ArmGuard(const std::shared_ptr<Session>& s) {
  s->guard_expired = false;
  s->guard.expires_after(options.connect_timeout);
  s->guard.async_wait([s](const boost::system::error_code& ec) {
    if (ec || s->dropped) return;
    s->guard_expired = true;
    boost::system::error_code ignored;
    s->socket.close(ignored);
    s->resolver.cancel();
  });
}

asio::awaitable<errors::Status> Client::State::ConnectTo(
    std::shared_ptr<Session> s, const asio::generic::stream_protocol::endpoint& to) {
  ArmGuard(s);
  boost::system::error_code ignored;
  s->socket.close(ignored);
  auto [ec] = co_await s->socket.async_connect(to, kTuple);
  s->guard.cancel();
  if (s->guard_expired) ec = asio::error::timed_out;
  if (ec) co_return errors::Fail(errors::Error(ec.message()));
  if (url.transport == URL::Transport::kTcp) {
    s->socket.set_option(asio::ip::tcp::no_delay(true), ec);
  }
  co_return errors::Status{};
}

asio::awaitable<errors::Status> Client::State::Connect(std::shared_ptr<Session> s) {
  if (url.transport == URL::Transport::kUnix) {
    s->address = url.path;
    auto st = co_await ConnectTo(s, asio::local::stream_protocol::endpoint(url.path));
    if (!st)
      co_return errors::Fail(errors::Error("connect " + url.path + ": " + st.error().Message()));
    co_return st;
  }
  if (url.transport == URL::Transport::kTcp) {
    // Named, not braced inside the co_await expression, which g++ 12 miscompiles.
    Endpoint server{url.host, url.port};
    co_return co_await ConnectTcp(s, std::move(server));
  }
  if (announced) {
    Endpoint server = std::move(*announced);
    announced.reset();
    co_return co_await ConnectTcp(s, std::move(server));
  }
  asking = std::make_shared<SentinelLink>(executor);
  auto primary = co_await AskPrimary(asking, url, options.connect_timeout);
  asking.reset();
  if (closed || s->dropped) co_return errors::Fail(ErrClosed);
  if (!primary && !announced) co_return errors::Fail(primary.error());
  // A switch message that came meanwhile is newer than the answer.
  Endpoint server = announced ? std::move(*announced) : std::move(*primary);
  announced.reset();
  co_return co_await ConnectTcp(s, std::move(server));
}

asio::awaitable<errors::Status> Client::State::ConnectTcp(std::shared_ptr<Session> s, Endpoint to) {
  const std::string where = to.Address();
  s->address = where;
  ArmGuard(s);
  auto [ec, found] = co_await s->resolver.async_resolve(to.host, std::to_string(to.port), kTuple);
  s->guard.cancel();
  if (s->guard_expired) ec = asio::error::timed_out;
  if (ec) co_return errors::Fail(errors::Error("resolve " + to.host + ": " + ec.message()));
  errors::Status last = errors::Fail(errors::Error("connect " + where + ": no address"));
  for (const auto& entry : found) {
    if (s->dropped) break;
    last = co_await ConnectTo(s, entry.endpoint());
    if (last) co_return last;
    last = errors::Fail(errors::Error("connect " + where + ": " + last.error().Message()));
  }
  co_return last;
}

// AUTH and SELECT as the URL asks, then a PING: a server that accepts
// connections but does not answer (a stopped process) is not working.
asio::awaitable<errors::Status> Client::State::Handshake(std::shared_ptr<Session> s) {
  std::vector<std::pair<std::string, std::string>> steps;
  if (!url.password.empty()) {
    steps.emplace_back("AUTH", url.user.empty() ? FormatCommand({"AUTH", url.password})
                                                : FormatCommand({"AUTH", url.user, url.password}));
  }
  if (url.db != 0) steps.emplace_back("SELECT", FormatCommand({"SELECT", std::to_string(url.db)}));
  // PING with a message is answered with the message: a peer that answers
  // +PONG to anything is not taken for Redis.
  constexpr std::string_view kToken = "redis-client-handshake";
  steps.emplace_back("PING", FormatCommand({"PING", kToken}));
  // A sentinel's answer may be out of date: only a primary is taken.
  if (url.transport == URL::Transport::kSentinel)
    steps.emplace_back("ROLE", FormatCommand({"ROLE"}));
  steps.emplace_back("health check", FormatCommand({"EVAL", kWriteProbe, "0"}));
  for (auto& [name, command] : steps) {
    auto reply = co_await Send(s, std::move(command));
    if (!reply) {
      co_return errors::Fail(
          errors::Error(name + ": " + (s->reason.empty() ? reply.error().Message() : s->reason)));
    }
    if (name == "health check") {
      if (auto st = Judge(s, *reply); !st) co_return errors::Fail(st.error());
      continue;
    }
    if (reply->IsError()) co_return errors::Fail(errors::Error(name + ": " + reply->Text()));
    if (name == "ROLE" && !IsPrimary(*reply)) {
      co_return errors::Fail(errors::Error("ROLE: " + s->address + " is not the primary"));
    }
    if (name == "PING" && (reply->Kind() != Reply::Type::kString || reply->Text() != kToken)) {
      co_return errors::Fail(errors::Error("PING: not answered as Redis answers"));
    }
  }
  co_return errors::Status{};
}

asio::awaitable<void> Client::State::Run() {
  auto self = shared_from_this();
  Options::Duration backoff = options.backoff_start;
  while (!closed) {
    auto s = std::make_shared<Session>(executor);
    session = s;
    auto st = co_await Connect(s);
    if (st && !s->dropped) {
      asio::co_spawn(executor, ReadLoop(s), asio::detached);
      asio::co_spawn(executor, Watchdog(s), asio::detached);
      st = co_await Handshake(s);
    }
    if (st && !s->dropped) {
      working = true;
      ReportSession(s);
      asio::co_spawn(executor, HealthLoop(s), asio::detached);
      backoff = options.backoff_start;
      while (!s->dropped) {
        wake.expires_at(Clock::time_point::max());
        co_await wake.async_wait(kTuple);
      }
      st = errors::Fail(errors::Error(s->reason));
    }
    // Dropped while connecting (a failover moved the primary meanwhile).
    if (st && s->dropped) st = errors::Fail(errors::Error(s->reason));
    if (!st) Drop(s, ErrConnectionLost, st.error().Message());
    session.reset();
    working = false;
    if (closed) break;
    Report(false, st.error().Message());
    wake.expires_after(backoff);
    co_await wake.async_wait(kTuple);
    backoff = std::min(backoff * 2, options.backoff_max);
  }
  available.store(false);
}

// Sentinel URL only: subscribed to +switch-master on one sentinel at a time,
// taking the next in turn when one goes away.
asio::awaitable<void> Client::State::WatchFailovers() {
  auto self = shared_from_this();
  std::size_t turn = 0;
  while (!closed) {
    const Endpoint& sentinel = url.sentinels[turn++ % url.sentinels.size()];
    watching = std::make_shared<SentinelLink>(executor);
    auto link = watching;
    bool subscribed = false;
    if (auto connected = co_await link->Connect(sentinel, options.connect_timeout); connected) {
      // Made outside the co_await expression: g++ 12 mishandles a braced list there.
      std::string subscribe = FormatCommand({"SUBSCRIBE", "+switch-master"});
      auto reply = co_await link->Call(std::move(subscribe), options.call_timeout);
      subscribed = reply && reply->Kind() == Reply::Type::kArray;
    }
    while (subscribed && !closed) {
      auto message = co_await link->Next();
      if (!message) break;
      if (auto primary = SwitchedPrimary(*message, url.master)) Switched(*primary);
    }
    link->Close();
    if (closed) break;
    // After a full round of sentinels that would not listen, a pause.
    if (!subscribed && turn % url.sentinels.size() == 0) {
      rest.expires_after(options.backoff_max);
      co_await rest.async_wait(kTuple);
    }
  }
}

// A failover moved the primary: a connection to another server is left (it
// is to the old primary, now demoted or gone), and an attempt waiting out its
// back-off tries again now.
void Client::State::Switched(const Endpoint& primary) {
  if (closed) return;
  const bool live = session && !session->dropped;
  if (live && session->address == primary.Address()) {
    announced.reset();  // already there
    return;
  }
  announced = primary;
  // A connection made or being made to another server is left (an attempt
  // still asking the sentinels has no address yet).
  if (live && !session->address.empty()) {
    Drop(session, ErrConnectionLost, "the primary moved to " + primary.Address());
    return;
  }
  if (!working) wake.cancel();
}

Client::Client(Executor executor, URL url, Options options, AvailabilityHandler on_change)
    : state_(std::make_shared<State>(executor, std::move(url), options, std::move(on_change))) {}

Client::~Client() { Close(); }

void Client::Start() {
  asio::co_spawn(state_->executor, state_->Run(), asio::detached);
  if (state_->url.transport == URL::Transport::kSentinel) {
    asio::co_spawn(state_->executor, state_->WatchFailovers(), asio::detached);
  }
}

void Client::Close() {
  asio::post(state_->executor, [state = state_] { state->DoClose(); });
}

bool Client::Available() const { return state_->available.load(); }

const Client::Executor& Client::GetExecutor() const { return state_->executor; }

asio::awaitable<errors::Result<std::vector<Reply>>> Client::ExecAll(
    std::vector<std::string> commands) {
  CHECK(state_->executor.running_in_this_thread(), "a client is called on its own thread only");
  CHECK(!commands.empty(), "ExecAll of no command");
  if (state_->closed) co_return errors::Fail(ErrClosed);
  if (!state_->working || !state_->session) co_return errors::Fail(ErrUnavailable);
  co_return co_await state_->SendAll(state_->session, std::move(commands));
}

asio::awaitable<errors::Result<Reply>> Client::ExecFormatted(std::string command) {
  CHECK(state_->executor.running_in_this_thread(), "a client is called on its own thread only");
  if (state_->closed) co_return errors::Fail(ErrClosed);
  if (!state_->working || !state_->session) co_return errors::Fail(ErrUnavailable);
  co_return co_await state_->Send(state_->session, std::move(command));
}

}  // namespace catalogue::redis
