// GET /v1/events: the change feed (internal/feed) as server-sent events.
//
// The answer is 200 text/event-stream with Cache-Control: no-store, streamed
// until the client goes away or shutdown begins: one frame per change
// (feed/frame.h) in the order the changes took effect, and a comment when
// the stream has been quiet for keep_alive. Without a position the stream
// begins after the newest event at the time of the request. Last-Event-ID,
// or for clients that cannot set headers the query parameter since (the
// header wins when both are given), resumes after that id; when the id is
// no longer kept, was never given out (not even after await_ahead) or is not
// an id at all, the first frame is a reset (load the catalogue again) and
// the stream goes on from the newest event.
//
// A stream that falls more than max_behind events behind the events
// published since it opened is ended: it reconnects with Last-Event-ID and
// loses nothing that is still kept. A stream holds the frames of one write
// at a time, about 64 KiB at most (or one event larger than that). Each
// stream logs one line at info when
// it ends: "event stream <request id> from <address> ended after <n>
// events: <reason>".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "internal/feed/feed.h"
#include "internal/http/message.h"
#include "pkg/logging/logging.h"

namespace catalogue::http {

struct EventsOptions {
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
  // How long a stream resuming after an id above the feed's newest waits for
  // the feed to reach it before it resets: the feed of a store shared by
  // several instances follows the store a little behind, and a client may
  // resume on another instance than the one that gave it the id.
  std::chrono::steady_clock::duration await_ahead = std::chrono::seconds(0);
  std::uint64_t max_behind = 50000;  // below feed::kKeptEvents, so a reconnect loses nothing
  std::size_t batch = 256;           // the most events sent in one write (one piece)
};

boost::asio::awaitable<Response> HandleEvents(std::shared_ptr<feed::Feed> feed,
                                              std::shared_ptr<logging::Logger> logger, Request& r,
                                              EventsOptions options = {});

// The X-Last-Event-ID header of list answers: the feed's newest event when
// the page was read (read before it), so that a client that lists the
// catalogue and then follows the feed from this id misses no change. (Over
// a shared store the feed may be a little behind the store: following from
// the id then repeats changes the page already shows, never skips one.)
inline constexpr std::string_view kLastEventIDHeader = "X-Last-Event-ID";

}  // namespace catalogue::http
