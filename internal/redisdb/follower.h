// ChangeFollower: reads the Redis store's stream of changes (kChangeStream,
// scripts.h) on a connection of its own and hands each change on, in the
// order the scripts made them, with the catalogue's id of it: stream entry
// "0-N" is change N, the same on every instance. Whatever keeps up with a
// catalogue kept in Redis follows it this way (the change feed of
// GET /v1/events; a copy of the catalogue kept in memory could too).
//
// Each read is XREAD COUNT <count> BLOCK <block> after the last id handed
// on, so a change comes through within a round trip of its script. When a
// read fails (Redis stopped, restarted, unreachable) the follower waits
// `retry` and reads again after the same id: nothing is skipped, as long as
// the stream still holds the entries (it keeps about kStreamKept). Entries
// trimmed before they were read show as a gap in the ids handed on. When
// the stream's newest id is below the last one handed on (Redis lost the
// stream, or it was removed), restart is called with that newest id and the
// follower goes on from it; this is checked after each failed or idle read.
//
// Thread safety: the handler's functions run on the io_context's thread,
// one at a time. Start, Stop and Delivered may be called from any thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/produce/store.h"
#include "pkg/redis/client.h"
#include "pkg/redis/url.h"

namespace catalogue::redisdb {

struct FollowerOptions {
  // Below the client's call timeout, and short enough that the health
  // check queued behind a blocked read is answered within its timeout.
  std::chrono::milliseconds block{500};
  std::size_t count = 1000;              // the most entries one read takes
  std::chrono::milliseconds retry{100};  // the wait after a failed read
};

// The newest change id of an XREVRANGE <stream> + - COUNT 1 reply: 0 for an
// empty stream; nothing for a reply of another shape.
std::optional<std::uint64_t> NewestChangeID(const redis::Reply& reply);

class ChangeFollower {
 public:
  struct Handler {
    // The change with catalogue id `id`; ids increase, by more than one
    // after a gap. The change's views are valid during the call.
    std::function<void(std::uint64_t id, const produce::Change& change)> change;
    // The stream was begun anew: its newest id is now `last`, below the last
    // id handed on, and ids go on after it.
    std::function<void(std::uint64_t last)> restart;
  };

  // A follower of the stream in url's server, on io (which one thread runs
  // and which outlives the follower); connects when started.
  ChangeFollower(boost::asio::io_context& io, const redis::URL& url, Handler handler,
                 FollowerOptions options = {}, redis::Options client = {});
  // Stops.
  ~ChangeFollower();

  ChangeFollower(const ChangeFollower&) = delete;
  ChangeFollower& operator=(const ChangeFollower&) = delete;

  // Connects and reads the entries after id `after` (0: all the stream
  // holds), then follows. Once.
  void Start(std::uint64_t after = 0);

  // Closes the connection and ends the reading; the handler is not called
  // once the io_context has run what Stop posts.
  void Stop();

  // The id of the last change handed on (or restarted from).
  std::uint64_t Delivered() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace catalogue::redisdb
