/*
 * Finds a Redis primary by asking sentinels in turn, and reads the new address out of a failover
 * message. AskPrimary drives one SentinelLink through connect, call and disconnect for each
 * sentinel until one gives a usable address. The link's steps are coroutines that share a socket,
 * a timer and two flags: the timer or Close shuts the socket, which wakes the waiting step, and
 * expired_ and closed_ then tell it why.
 */
#include "pkg/redis/sentinel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

#include "pkg/redis/command.h"

namespace catalogue::redis {
namespace asio = boost::asio;

namespace {

// Makes asio operations return their error code in a tuple instead of throwing it from co_await.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kSentinelReadChunk = 4096;

errors::Error LinkError(std::string why) { return errors::Error("sentinel: " + std::move(why)); }

// The whole text must be the number: "6x" stops before its end and is refused, as are an empty
// text, "0" and "65536".
std::optional<int> PortOf(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

SentinelLink::SentinelLink(Executor executor)
    : socket_(executor),
      resolver_(executor),
      deadline_(executor),
      reader_(std::make_unique<ReplyReader>()),
      input_(kSentinelReadChunk) {}

// Setting a new expiry cancels the wait still pending, whose handler then returns on its error
// code. The handler holds a shared_ptr to the link, so the link must be owned by one before any
// step that arms the timer.
void SentinelLink::Arm(Duration timeout) {
  expired_ = false;
  deadline_.expires_after(timeout);
  deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    self->expired_ = true;
    boost::system::error_code ignored;
    // Closing the socket and cancelling the resolver ends whichever of the two the current step is
    // waiting on.
    self->socket_.close(ignored);
    self->resolver_.cancel();
  });
}

void SentinelLink::Close() {
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  resolver_.cancel();
  deadline_.cancel();
}

asio::awaitable<errors::Status> SentinelLink::Connect(const Endpoint& sentinel, Duration timeout) {
  if (closed_) co_return errors::Fail(LinkError("closed"));
  boost::system::error_code ignored;
  socket_.close(ignored);
  // A fresh reader drops half-read bytes of the former connection, which would otherwise be parsed
  // as the start of the new one's first reply.
  reader_ = std::make_unique<ReplyReader>();
  // One deadline covers the name lookup and all the addresses tried, not each attempt.
  Arm(timeout);
  auto [ec, found] =
      co_await resolver_.async_resolve(sentinel.host, std::to_string(sentinel.port), kAsTuple);
  if (!ec && !closed_) {
    // This error stands if the lookup succeeds with an empty list.
    ec = asio::error::host_not_found;
    for (const auto& entry : found) {
      socket_.close(ignored);
      auto [connected] = co_await socket_.async_connect(entry.endpoint(), kAsTuple);
      ec = connected;
      // Without the two flags here, the next attempt would open the socket again after the timer
      // or Close had shut it.
      if (!ec || expired_ || closed_) break;
    }
  }
  deadline_.cancel();
  // The interrupted operation reports only that it was aborted, so the real cause is put in its
  // place.
  if (expired_) ec = asio::error::timed_out;
  if (closed_) co_return errors::Fail(LinkError("closed"));
  if (ec) co_return errors::Fail(LinkError("connect " + sentinel.Address() + ": " + ec.message()));
  // A failure to set this option is not checked, and the connection still counts as made.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return errors::Status{};
}

asio::awaitable<errors::Result<Reply>> SentinelLink::Call(std::string command, Duration timeout) {
  if (closed_) co_return errors::Fail(LinkError("closed"));
  Arm(timeout);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(command), kAsTuple);
  if (ec) {
    deadline_.cancel();
    co_return errors::Fail(LinkError(expired_ ? "no answer in time" : "write: " + ec.message()));
  }
  // The timer keeps running, so writing and reading share one timeout; Read takes the value only
  // as a sign that there is a timer to cancel.
  co_return co_await Read(timeout);
}

asio::awaitable<errors::Result<Reply>> SentinelLink::Next() { return Read(std::nullopt); }

// The next whole reply; the deadline armed by Call, if any, bounds it.
asio::awaitable<errors::Result<Reply>> SentinelLink::Read(std::optional<Duration> timeout) {
  for (;;) {
    // Buffered bytes are tried before the socket, since one read may bring several messages. An
    // empty optional means that the reply is still incomplete and more input is needed.
    auto next = reader_->Next();
    if (!next) {
      deadline_.cancel();
      co_return errors::Fail(LinkError("protocol error: " + next.error().Message()));
    }
    if (next->has_value()) {
      if (timeout) deadline_.cancel();
      co_return std::move(**next);
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(input_), kAsTuple);
    if (ec) {
      deadline_.cancel();
      if (expired_) co_return errors::Fail(LinkError("no answer in time"));
      co_return errors::Fail(LinkError(ec == asio::error::eof ? "connection closed by the sentinel"
                                                              : "read: " + ec.message()));
    }
    if (auto fed = reader_->Feed({input_.data(), n}); !fed) {
      co_return errors::Fail(LinkError("protocol error: " + fed.error().Message()));
    }
  }
}

void SentinelLink::Disconnect() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// The link is taken by value, so the coroutine keeps it alive while suspended; url is a reference
// and must outlive the call. A failed sentinel only replaces the text in last, so the final error
// gives the reason of the last one asked.
asio::awaitable<errors::Result<Endpoint>> AskPrimary(std::shared_ptr<SentinelLink> link,
                                                     const URL& url,
                                                     SentinelLink::Duration timeout) {
  std::string last = "no sentinel";
  for (const Endpoint& sentinel : url.sentinels) {
    SentinelLink* asking = link.get();
    auto connected = co_await asking->Connect(sentinel, timeout);
    if (!connected) {
      last = connected.error().Message();
      continue;
    }
    std::string command = FormatCommand({"SENTINEL", "get-master-addr-by-name", url.master});
    auto reply = co_await asking->Call(std::move(command), timeout);
    asking->Disconnect();
    if (!reply) {
      last = reply.error().Message();
      continue;
    }
    const std::string who = "sentinel " + sentinel.Address();
    if (reply->IsError()) {
      last = who + ": " + reply->Text();
      continue;
    }
    if (reply->IsNil()) {
      last = who + " knows no primary named " + url.master;
      continue;
    }
    const auto& parts = reply->Elements();
    std::optional<int> port;
    if (reply->Kind() == Reply::Type::kArray && parts.size() == 2 &&
        parts[0].Kind() == Reply::Type::kString && parts[1].Kind() == Reply::Type::kString) {
      port = PortOf(parts[1].Text());
    }
    // A set port proves that the answer held two strings, so parts[0] is read only when it exists.
    if (!port || parts[0].Text().empty()) {
      last = who + ": not an address in the answer";
      continue;
    }
    co_return Endpoint{parts[0].Text(), *port};
  }
  co_return errors::Fail(errors::Error("no sentinel names the primary: " + last));
}

std::optional<Endpoint> SwitchedPrimary(const Reply& message, std::string_view master) {
  if (message.Kind() != Reply::Type::kArray) return std::nullopt;
  const auto& parts = message.Elements();
  if (parts.size() != 3 || parts[0].Kind() != Reply::Type::kString ||
      parts[0].Text() != "message" || parts[2].Kind() != Reply::Type::kString) {
    return std::nullopt;
  }
  // "<master> <old ip> <old port> <new ip> <new port>"
  std::vector<std::string_view> words;
  std::string_view text = parts[2].Text();
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    words.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  // Comparing the whole word keeps a switch of "catalogue2" from passing for one of "catalogue".
  if (words.size() != 5 || words[0] != master) return std::nullopt;
  const std::optional<int> port = PortOf(words[4]);
  if (!port || words[3].empty()) return std::nullopt;
  return Endpoint{std::string(words[3]), *port};
}

}  // namespace catalogue::redis
