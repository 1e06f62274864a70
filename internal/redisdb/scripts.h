// The Lua scripts of the Redis store (redis_store.h has the layout). Each is
// one atomic step: Redis runs no other command between its calls. KEYS[1] is
// always the hash from id to payload, KEYS[2] the sorted set of ids; both
// carry one hash tag, so that they live on one node.
#pragma once

#include <string_view>

namespace redisdb {

// The batch: ARGV holds n ids (16 hex digits each) and then the n payloads,
// the i-th payload for the i-th id. In order, each id is stored with HSETNX
// and added to the sorted set with score 0, where equal scores sort members
// by their bytes, which for fixed-width hex is the order of the unsigned ids.
// The first id already stored (by an earlier call or earlier in the same
// batch) stops the batch; what came before it stays. The reply is the number
// of payloads stored: n when all were new.
inline constexpr std::string_view kBatchScript = R"lua(
local n = #ARGV / 2
if n ~= math.floor(n) then
  return redis.error_reply('ERR batch insert needs as many records as ids')
end
for i = 1, n do
  if redis.call('HSETNX', KEYS[1], ARGV[i], ARGV[n + i]) == 0 then
    return i - 1
  end
  redis.call('ZADD', KEYS[2], 0, ARGV[i])
end
return n
)lua";

// HDEL and ZREM of the id ARGV[1]; 1 when it was stored, else 0.
inline constexpr std::string_view kRemoveScript = R"lua(
if redis.call('HDEL', KEYS[1], ARGV[1]) == 0 then
  return 0
end
redis.call('ZREM', KEYS[2], ARGV[1])
return 1
)lua";

// ARGV[1] the lowest id bound ("-" or "(<id>"), ARGV[2] the most ids (-1:
// all). The payloads of the ids in the range, in id order, read in one step
// so that a page is never torn by a concurrent change. HMGET goes in chunks:
// Lua's unpack has a bounded stack.
inline constexpr std::string_view kPageScript = R"lua(
local ids = redis.call('ZRANGE', KEYS[2], ARGV[1], '+', 'BYLEX', 'LIMIT', 0, ARGV[2])
local out = {}
for from = 1, #ids, 1000 do
  local to = math.min(from + 999, #ids)
  local records = redis.call('HMGET', KEYS[1], unpack(ids, from, to))
  for i = 1, #records do
    out[#out + 1] = records[i]
  end
end
return out
)lua";

// A conditional change of one item: ARGV[1] its id, ARGV[2] "put" or "del",
// ARGV[3] the new payload ("put"; unused for "del"), ARGV[4] the length of
// the payload's header (the key column and key before the item's bytes),
// ARGV[5] the key's length, ":" and the key, ARGV[6] the condition ("any",
// "absent", "present" or "tag"), ARGV[7..] the tags "tag" accepts. The stored
// item's tag is produce::TagOf's: redis.sha1hex of ARGV[5] and the stored
// bytes, quoted. The test and the change are this one step. Replies: -1 the
// condition failed (nothing changed); 0 "del" of an id not stored; 1 "put"
// stored the id anew; 2 "put" replaced it or "del" removed it.
inline constexpr std::string_view kChangeScript = R"lua(
local stored = redis.call('HGET', KEYS[1], ARGV[1])
if ARGV[2] == 'del' and not stored then
  return 0
end
local kind = ARGV[6]
local met = kind == 'any'
if kind == 'absent' then
  met = not stored
elseif kind == 'present' then
  met = stored ~= false
elseif kind == 'tag' and stored then
  local tag = '"' .. redis.sha1hex(ARGV[5] .. string.sub(stored, tonumber(ARGV[4]) + 1)) .. '"'
  for i = 7, #ARGV do
    if ARGV[i] == tag then
      met = true
      break
    end
  end
end
if not met then
  return -1
end
if ARGV[2] == 'del' then
  redis.call('HDEL', KEYS[1], ARGV[1])
  redis.call('ZREM', KEYS[2], ARGV[1])
  return 2
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[3])
if stored then
  return 2
end
redis.call('ZADD', KEYS[2], 0, ARGV[1])
return 1
)lua";

}  // namespace redisdb
