#include "internal/http/events.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/feed/frame.h"
#include "internal/http/url.h"

namespace catalogue::http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Where a stream starts: after an event id, or with a reset.
struct Start {
  std::uint64_t after = 0;
  bool reset = false;
};

// The position a request asks for: Last-Event-ID, else since, else the
// newest event now.
Start StartOf(const Request& r, const feed::Feed& feed) {
  std::optional<std::string> text;
  if (auto it = r.header.find("Last-Event-ID"); it != r.header.end()) {
    text = std::string(it->value());
  } else {
    const std::size_t q = r.path_and_query.find('?');
    if (q != std::string::npos) {
      auto since = QueryValue(std::string_view(r.path_and_query).substr(q + 1), "since");
      text = since ? *since : std::optional<std::string>(std::string("?"));
    }
  }
  if (!text) return {feed.Last(), false};
  const std::optional<std::uint64_t> id = feed::ParseEventID(*text);
  if (!id) return {0, true};
  return {*id, false};
}

// About the most bytes of frames one write of a stream sends; a buffer
// grown past twice this by an event that large is given back after it.
constexpr std::size_t kKeptText = 64 * 1024;

// One stream: sends events after start until it ends; logs how it ended.
asio::awaitable<void> Watch(std::shared_ptr<feed::Feed> feed,
                            std::shared_ptr<logging::Logger> logger, EventsOptions options,
                            Start start, std::string who, StreamWriter& out) {
  feed::Feed::Watcher watcher(*feed, co_await asio::this_coro::executor);
  // Lag counts from here: a stream resuming far back may take its time.
  std::uint64_t opened = feed->Last();
  std::uint64_t cursor = start.after;
  bool reset = start.reset;
  std::uint64_t sent = 0;
  std::string reason = "closed";
  std::vector<feed::EventPtr> batch;
  std::string text;  // the frames of one write
  Clock::time_point quietUntil = Clock::now() + options.keep_alive;
  // An id the feed has not reached yet may be one it is about to reach.
  if (!reset && cursor > opened && options.await_ahead > Clock::duration::zero()) {
    const Clock::time_point until = Clock::now() + options.await_ahead;
    while (feed->Last() < cursor && Clock::now() < until) {
      if (co_await watcher.Wait(until) == feed::Feed::Watcher::Woken::kCancelled) break;
    }
  }
  for (;;) {
    // Once the stream is ended from outside, the next Asio operation would
    // throw: end here, with the log line.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
    batch.clear();
    if (!reset && !feed->After(cursor, options.batch, batch)) reset = true;
    if (reset) {
      reset = false;
      cursor = feed->Last();
      opened = cursor;
      if (!co_await out.Write(feed::ResetFrame(cursor))) break;
      quietUntil = Clock::now() + options.keep_alive;
      continue;
    }
    if (!batch.empty()) {
      if (const std::uint64_t from = std::max(cursor, opened), newest = feed->Last();
          newest > from && newest - from > options.max_behind) {
        reason = "more than " + std::to_string(options.max_behind) + " events behind";
        break;
      }
      // One contiguous piece, one send, of at most about kKeptText bytes
      // (and at least one event); the events left over go in the next.
      text.clear();
      std::size_t count = 0;
      std::uint64_t newestSent = cursor;
      for (const feed::EventPtr& e : batch) {
        text += e->frame;
        ++count;
        newestSent = e->id;
        if (text.size() >= kKeptText) break;
      }
      batch.clear();
      if (!co_await out.Write(text)) break;
      if (text.capacity() > 2 * kKeptText) std::string().swap(text);
      sent += count;
      cursor = newestSent;
      quietUntil = Clock::now() + options.keep_alive;
      continue;
    }
    const feed::Feed::Watcher::Woken woken = co_await watcher.Wait(quietUntil);
    if (woken == feed::Feed::Watcher::Woken::kCancelled) break;
    if (woken == feed::Feed::Watcher::Woken::kDeadline) {
      if (!co_await out.Write(feed::kKeepAlive)) break;
      quietUntil = Clock::now() + options.keep_alive;
    }
  }
  batch.clear();
  logger->Log(logging::Level::Info, "event stream {} ended after {} events: {}", who, sent, reason);
}

}  // namespace

asio::awaitable<Response> HandleEvents(std::shared_ptr<feed::Feed> feed,
                                       std::shared_ptr<logging::Logger> logger, Request& r,
                                       EventsOptions options) {
  const Start start = StartOf(r, *feed);
  Response res;
  res.status = 200;
  res.header.set(bhttp::field::content_type, "text/event-stream");
  res.header.set(bhttp::field::cache_control, "no-store");
  std::string who = r.request_id + " from " + r.remote_addr;
  res.stream = [feed = std::move(feed), logger = std::move(logger), options, start,
                who = std::move(who)](StreamWriter& out) {
    return Watch(feed, logger, options, start, who, out);
  };
  co_return res;
}

}  // namespace catalogue::http
