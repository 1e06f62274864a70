/*
 * Follows the Redis change stream and hands each new change to a handler in id order. Start spawns
 * one coroutine, Follow, which loops over blocking XREAD calls and passes each reply to Deliver.
 * The delivered counter ties the parts together: it sets where the next read begins, filters
 * repeats and is what Delivered reports. After a failed or an idle read, Follow first compares the
 * newest id in the stream with that counter, to notice a stream that was begun anew. Stop sets a
 * flag that the loop tests after its Redis calls.
 */
#include "internal/redisdb/follower.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/redisdb/payload.h"
#include "internal/redisdb/redis_store.h"

namespace catalogue::redisdb {

namespace asio = boost::asio;
using redis::Reply;

// Held by shared_ptr and shared with the coroutine, which may still be finishing after the
// ChangeFollower is destroyed.
struct ChangeFollower::State {
  State(asio::io_context& io, const redis::URL& url, Handler h, FollowerOptions o,
        redis::Options client_options)
      : client(io.get_executor(), url, client_options),
        handler(std::move(h)),
        options(o),
        timer(io) {}

  redis::Client client;
  const Handler handler;
  const FollowerOptions options;
  asio::steady_timer timer;  // the wait after a failed read; on the io_context's thread
  std::atomic<bool> stopped = false;
  // Id of the last change handed on. It can also go down, when the stream has begun anew.
  std::atomic<std::uint64_t> delivered = 0;
};

namespace {

// N of a stream entry id "0-N"; nothing for any other id.
std::optional<std::uint64_t> ChangeID(std::string_view id) {
  if (!id.starts_with("0-")) return std::nullopt;
  id.remove_prefix(2);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  // Refuses overflow, missing digits and trailing text: "0-12" gives 12, "0-12x" gives nothing.
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return n;
}

// Hands on the entries of one XREAD reply after the last delivered; entries
// of another shape are passed over (the ids after them show the gap).
void Deliver(ChangeFollower::State& st, const Reply& reply) {
  // The expected shape is a list of streams, each a pair of name and entries. Only one stream is
  // asked for, so only the first is read.
  if (reply.Kind() != Reply::Type::kArray || reply.Elements().empty()) return;
  const Reply& stream = reply.Elements()[0];
  if (stream.Kind() != Reply::Type::kArray || stream.Elements().size() != 2) return;
  const Reply& entries = stream.Elements()[1];
  if (entries.Kind() != Reply::Type::kArray) return;
  for (const Reply& entry : entries.Elements()) {
    // Tested per entry, so a stop in the middle of a reply holds back the entries left.
    if (st.stopped.load()) return;
    if (entry.Kind() != Reply::Type::kArray || entry.Elements().size() != 2) continue;
    const Reply& idText = entry.Elements()[0];
    const Reply& fields = entry.Elements()[1];
    if (idText.Kind() != Reply::Type::kString || fields.Kind() != Reply::Type::kArray ||
        fields.Elements().size() != 2) {
      continue;
    }
    const std::optional<std::uint64_t> id = ChangeID(idText.Text());
    if (!id || *id <= st.delivered.load()) continue;
    const std::string& kind = fields.Elements()[0].Text();
    std::optional<produce::StoredItem> item = DecodePayload(fields.Elements()[1].Text());
    if (!item) continue;
    produce::Change change{produce::Change::Kind::kCreated, item->key, item->bytes};
    if (kind == "u") {
      change.kind = produce::Change::Kind::kUpdated;
    } else if (kind == "d") {
      // A deletion carries its bytes in the fourth member and leaves the third empty, the reverse
      // of the other two kinds.
      change = {produce::Change::Kind::kDeleted, item->key, {}, item->bytes};
    } else if (kind != "c") {
      continue;
    }
    st.handler.change(*id, change);
    // Stored after the handler returns, so Delivered does not count a change still being handled.
    st.delivered.store(*id);
  }
}

asio::awaitable<void> Sleep(ChangeFollower::State& st) {
  st.timer.expires_after(st.options.retry);
  boost::system::error_code ec;
  // The error code absorbs a cancelled wait, which would otherwise throw out of the coroutine.
  co_await st.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> Follow(std::shared_ptr<ChangeFollower::State> st) {
  const std::string count = std::to_string(st->options.count);
  const std::string block = std::to_string(st->options.block.count());
  bool check = false;  // whether to look for a stream begun anew
  while (!st->stopped.load()) {
    if (check && st->delivered.load() > 0) {
      errors::Result<Reply> newest =
          co_await st->client.Exec("XREVRANGE", kChangeStream, "+", "-", "COUNT", "1");
      if (st->stopped.load()) break;
      std::optional<std::uint64_t> last;
      if (newest && !newest->IsError()) last = NewestChangeID(*newest);
      // The check flag stays set, so the comparison is tried again before any further read.
      if (!last) {
        co_await Sleep(*st);
        continue;
      }
      check = false;
      // With 50 delivered and a newest id of 3, reading after 0-50 would miss the new entries. The
      // counter drops to 3 and the handler is told; entries up to 3 are not replayed.
      if (*last < st->delivered.load()) {
        st->delivered.store(*last);
        st->handler.restart(*last);
      }
    }
    const std::string after = "0-" + std::to_string(st->delivered.load());
    errors::Result<Reply> reply = co_await st->client.Exec("XREAD", "COUNT", count, "BLOCK", block,
                                                           "STREAMS", kChangeStream, after);
    if (st->stopped.load()) break;
    if (!reply || reply->IsError()) {
      check = true;
      co_await Sleep(*st);
      continue;
    }
    // The block time ran out with nothing new. A stream begun anew with lower ids looks just the
    // same, hence the check.
    if (reply->IsNil()) {
      check = true;
      continue;
    }
    Deliver(*st, *reply);
  }
}

}  // namespace

std::optional<std::uint64_t> NewestChangeID(const Reply& reply) {
  if (reply.Kind() != Reply::Type::kArray) return std::nullopt;
  // An empty stream counts as 0, which a caller can tell from an unreadable reply.
  if (reply.Elements().empty()) return 0;
  const Reply& entry = reply.Elements()[0];
  if (entry.Kind() != Reply::Type::kArray || entry.Elements().empty() ||
      entry.Elements()[0].Kind() != Reply::Type::kString) {
    return std::nullopt;
  }
  return ChangeID(entry.Elements()[0].Text());
}

ChangeFollower::ChangeFollower(asio::io_context& io, const redis::URL& url, Handler handler,
                               FollowerOptions options, redis::Options client)
    : state_(std::make_shared<State>(io, url, std::move(handler), options, client)) {}

ChangeFollower::~ChangeFollower() { Stop(); }

void ChangeFollower::Start(std::uint64_t after) {
  // Set before the coroutine is spawned, since its first read starts from this value.
  state_->delivered.store(after);
  state_->client.Start();
  asio::co_spawn(state_->client.GetExecutor(), Follow(state_), asio::detached);
}

void ChangeFollower::Stop() {
  // Makes a second call do nothing, such as the destructor's after an explicit Stop.
  if (state_->stopped.exchange(true)) return;
  state_->client.Close();
  // A timer may not be used from two threads at once, so the cancel runs on the executor; the
  // captured pointer keeps the state alive until then.
  asio::post(state_->client.GetExecutor(), [st = state_] { st->timer.cancel(); });
}

std::uint64_t ChangeFollower::Delivered() const { return state_->delivered.load(); }

}  // namespace catalogue::redisdb
