// The catalogue's Store kept in Redis, so that several service processes
// share one catalogue that outlives them. Calls go through a redis::Pool, on
// the connection of the calling server thread. This store owns its layout,
// payload (payload.h) and scripts (scripts.h); catalogues already in Redis
// were written in this layout and keep working.
//
// Layout, both keys under the hash tag {produce} (one cluster slot, so each
// script may touch both):
//   {produce}:records  hash: FieldOf(key) -> EncodePayload(key, bytes)
//   {produce}:ids      sorted set of the fields, all with score 0, so that
//                      the set's byte order of members is the store order
//   {produce}:facets   hash: FieldOf(key) -> EncodeFacets(FacetsOf(item))
//   {produce}:by-code  sorted sets, score 0, of produce::OrderPosition of
//   {produce}:by-name  the folded code or name: the sorted orders
//   {produce}:events   with the change feed: a stream of one entry per
//                      change, id "0-N" for the catalogue's N-th change
//                      (scripts.h), trimmed to about kStreamKept entries
// Every script that stores an item files its facets and positions (the batch
// script's three extra runs of ARGV, AppendOrderArgs); every script that
// takes one out or replaces it drops them (as the remove and change scripts
// do, from its stored facets). A
// filtered or sorted page is several runs of the find script, each whole.
//
// The guarantees and errors are those of store.h. Each removal is one
// script, so it ran whole or not at all; a batch is one script per
// kBatchScriptItems items in order, and it stops at the first script that
// refuses an item; a page is one script per kPageScriptItems items, each
// continuing after the last item of the one before. So no script holds
// Redis's one thread for more than about 5 ms, and other clients' calls run
// between the pieces. A Put or RemoveIf is one script that tests its Expect
// and changes the item (tags by redis.sha1hex, as produce::TagOf makes them),
// so no item needs a key or field of its own. A transport failure, a
// timeout, an error reply, a reply of the wrong shape or a payload this store
// did not write gives an error wrapped around produce::ErrStoreUnavailable
// whose message is "store unavailable: " and the reason. A batch whose script
// was sent but not answered (a timeout, a lost connection), or that failed
// after a script stored items, gives one wrapped around
// produce::ErrOutcomeUnknown as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/produce/store.h"
#include "pkg/redis/pool.h"

namespace catalogue::redisdb {

// Items per script of a batch: an item costs a script about 20 us (its
// record and facets filed in two hashes, its id and two order positions in
// three sorted sets, whose inserts take most of it; BM_BatchScriptCeiling),
// so 200 stay near 5 ms.
inline constexpr std::size_t kBatchScriptItems = 200;
// Items per script of a page: reading costs about 4 us an item.
inline constexpr std::size_t kPageScriptItems = 1000;
// Page scripts one store has sent and not yet seen answered: further pages
// wait their turn in the service, so that reads queue there rather than in
// front of every write in Redis.
inline constexpr std::size_t kPageScriptsInFlight = 4;

// The stream of changes (scripts.h) that every change script appends to
// when the change feed is on; ChangeFollower (follower.h) reads it.
inline constexpr std::string_view kChangeStream = "{produce}:events";
// The entries the stream keeps at least (MAXLEN ~ in the scripts).
inline constexpr std::size_t kStreamKept = 100000;

// How long a write waits for its replicas (WAIT's timeout): well within the
// 2 s call deadline, and under the 1 s health check's deadline, which a
// check queued behind a WAIT on the same connection must still meet.
inline constexpr std::chrono::milliseconds kReplicaWait{500};

// What a write needs before it is acknowledged. With replicas > 0, each
// write script is followed on its connection by WAIT replicas timeout; a
// change that fewer replicas acknowledged in time fails wrapped around
// produce::ErrOutcomeUnknown (it happened on the primary, and a failover
// may lose it). A script that changed nothing (an item already stored, a
// condition not met, a code absent) answers as without replicas. With
// replicas 0 nothing is sent but the scripts.
struct Replication {
  std::int64_t replicas = 0;
  std::chrono::steady_clock::duration timeout = kReplicaWait;
};

// The store in the Redis server of pool, which must outlive the calls made
// through it. Asks the server nothing, so it cannot fail: the catalogue is
// whatever the server holds. With feed, every change is also appended to
// kChangeStream in the same script.
std::shared_ptr<produce::Store> NewRedisStore(std::shared_ptr<redis::Pool> pool,
                                              Replication replication = {}, bool feed = false);

}  // namespace catalogue::redisdb
