// The Lua scripts of the Redis store (redis_store.h has the layout). Each is
// one atomic step: Redis runs no other command between its calls. KEYS[1] is
// always the hash from id to payload, KEYS[2] the sorted set of ids; the
// store also passes KEYS[3], the hash from id to facets, KEYS[4] and KEYS[5],
// the sorted sets of code and name positions. All carry one hash tag, so that
// they live on one node. Every script that changes an item keeps all five in
// step.
//
// With the change feed the store passes KEYS[6] as well, the stream of
// changes: every script that changes an item appends one entry per change to
// it in the same run (XADD ... MAXLEN ~ 100000 0-*), so there is no change
// without its entry and no entry without its change. An entry's id is "0-N",
// N counting the changes of the catalogue from 1 (Redis numbers the sequence
// part itself), and it holds one field: "c" (created), "u" (updated) or "d"
// (deleted), whose value is the payload stored, or for "d" the payload
// removed.
#pragma once

#include <string_view>

namespace catalogue::redisdb {

// The batch: ARGV holds n ids (16 hex digits each) and then the n payloads,
// the i-th payload for the i-th id. Each id is stored in the hash and added
// to the sorted set with score 0, where equal scores sort members by their
// bytes, which for fixed-width hex is the order of the unsigned ids. The
// first id already stored (by an earlier call or earlier in the same batch)
// stops the batch; what came before it stays. The reply is the number of
// payloads stored: n when all were new. With five keys ARGV holds three more
// runs of n: the facets (EncodeFacets), the code positions and the name
// positions (produce::OrderPosition), filed with each stored id.
//
// The ids stored are found first (one HMGET per chunk, nothing written yet);
// then each key takes all of them with one HSET or ZADD per chunk, since a
// command costs the script far more than a member does. Only the stream
// needs a command per change. Chunks keep unpack within Lua's stack; the
// score is the string '0', since a Lua number is formatted with printf on
// every call.
inline constexpr std::string_view kBatchScript = R"lua(
local runs = #KEYS >= 5 and 5 or 2
local events = KEYS[6]
local n = #ARGV / runs
if n ~= math.floor(n) then
  return redis.error_reply('ERR batch insert needs as many records as ids')
end
local chunk = 500
local stored = n
local seen = {}
for from = 1, n, chunk do
  local to = math.min(from + chunk - 1, n)
  local found = redis.call('HMGET', KEYS[1], unpack(ARGV, from, to))
  for i = from, to do
    if found[i - from + 1] or seen[ARGV[i]] then
      stored = i - 1
      break
    end
    seen[ARGV[i]] = true
  end
  if stored < n then break end
end
-- HSET of each id i in [from, to] to ARGV[at + i].
local function hset(key, at, from, to)
  local args = {}
  for i = from, to do
    args[#args + 1] = ARGV[i]
    args[#args + 1] = ARGV[at + i]
  end
  redis.call('HSET', key, unpack(args))
end
-- ZADD with score 0 of ARGV[at + i] for each i in [from, to].
local function zadd(key, at, from, to)
  local args = {}
  for i = from, to do
    args[#args + 1] = '0'
    args[#args + 1] = ARGV[at + i]
  end
  redis.call('ZADD', key, unpack(args))
end
for from = 1, stored, chunk do
  local to = math.min(from + chunk - 1, stored)
  hset(KEYS[1], n, from, to)
  zadd(KEYS[2], 0, from, to)
  if runs == 5 then
    hset(KEYS[3], 2 * n, from, to)
    zadd(KEYS[4], 3 * n, from, to)
    zadd(KEYS[5], 4 * n, from, to)
  end
end
if events then
  for i = 1, stored do
    redis.call('XADD', events, 'MAXLEN', '~', 100000, '0-*', 'c', ARGV[n + i])
  end
end
return stored
)lua";

// The Lua function that splits facets (EncodeFacets) into amount, currency,
// folded code and folded name; nil for a missing text.
#define REDISDB_FACETS_LUA                                             \
  "local function facets(f)\n"                                         \
  "  if not f then return nil end\n"                                   \
  "  local a = string.find(f, ';', 1, true)\n"                         \
  "  local c = string.find(f, ':', a + 1, true)\n"                     \
  "  local cl = tonumber(string.sub(f, a + 1, c - 1))\n"               \
  "  local p = c + cl + 1\n"                                           \
  "  local d = string.find(f, ':', p, true)\n"                         \
  "  local kl = tonumber(string.sub(f, p, d - 1))\n"                   \
  "  return string.sub(f, 1, a - 1), string.sub(f, c + 1, c + cl),\n"  \
  "         string.sub(f, d + 1, d + kl), string.sub(f, d + kl + 1)\n" \
  "end\n"

// REDISDB_FACETS_LUA and the Lua function that removes the facets of an id
// and its code and name positions, when it has facets.
#define REDISDB_DROP_FACETS_LUA                          \
  REDISDB_FACETS_LUA                                     \
  "local function drop_facets(id)\n"                     \
  "  local f = redis.call('HGET', KEYS[3], id)\n"        \
  "  if not f then return end\n"                         \
  "  local _, _, code, name = facets(f)\n"               \
  "  redis.call('ZREM', KEYS[4], code .. '\\0' .. id)\n" \
  "  redis.call('ZREM', KEYS[5], name .. '\\0' .. id)\n" \
  "  redis.call('HDEL', KEYS[3], id)\n"                  \
  "end\n"

// HDEL and ZREM of the id ARGV[1], and of its facets and positions; 1 when
// it was stored, else 0. An item stored without facets has no positions.
inline constexpr std::string_view kRemoveScript = REDISDB_DROP_FACETS_LUA R"lua(
local removed = KEYS[6] and redis.call('HGET', KEYS[1], ARGV[1])
if redis.call('HDEL', KEYS[1], ARGV[1]) == 0 then
  return 0
end
if KEYS[6] then
  redis.call('XADD', KEYS[6], 'MAXLEN', '~', 100000, '0-*', 'd', removed)
end
redis.call('ZREM', KEYS[2], ARGV[1])
drop_facets(ARGV[1])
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
// "absent", "present" or "tag"), ARGV[7] the new facets (EncodeFacets),
// ARGV[8] and ARGV[9] the new code and name positions (produce::OrderPosition;
// the three unused for "del"), ARGV[10..] the tags "tag" accepts. The stored
// item's tag is produce::TagOf's: redis.sha1hex of ARGV[5] and the stored
// bytes, quoted. The test and the change, of the payload, the facets and the
// positions together, are this one step. Replies: -1 the condition failed
// (nothing changed); 0 "del" of an id not stored; 1 "put" stored the id
// anew; 2 "put" replaced it or "del" removed it.
inline constexpr std::string_view kChangeScript = REDISDB_DROP_FACETS_LUA R"lua(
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
  for i = 10, #ARGV do
    if ARGV[i] == tag then
      met = true
      break
    end
  end
end
if not met then
  return -1
end
drop_facets(ARGV[1])
if ARGV[2] == 'del' then
  redis.call('HDEL', KEYS[1], ARGV[1])
  redis.call('ZREM', KEYS[2], ARGV[1])
  if KEYS[6] then
    redis.call('XADD', KEYS[6], 'MAXLEN', '~', 100000, '0-*', 'd', stored)
  end
  return 2
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[3])
redis.call('HSET', KEYS[3], ARGV[1], ARGV[7])
redis.call('ZADD', KEYS[4], 0, ARGV[8])
redis.call('ZADD', KEYS[5], 0, ARGV[9])
if KEYS[6] then
  redis.call('XADD', KEYS[6], 'MAXLEN', '~', 100000, '0-*', stored and 'u' or 'c', ARGV[3])
end
if stored then
  return 2
end
redis.call('ZADD', KEYS[2], 0, ARGV[1])
return 1
)lua";

// One piece of a filtered or sorted page. ARGV[1] the order ("id", "code",
// "name": KEYS[2], KEYS[4] or KEYS[5]), ARGV[2] the lowest member bound
// ("-" or "(<member>"), ARGV[3] the most members to examine, ARGV[4] the most
// matches to give, ARGV[5] the folded text to find in the code or name (""
// for any), ARGV[6] "=" and the currency ("" for any), ARGV[7] and ARGV[8]
// the lowest and highest amount in decimal ("" for none). An item without
// facets matches only when no filter is set. The reply: the number of
// members examined, the last one examined ("" for none), then a member and
// a payload for each match, in the order's sequence.
inline constexpr std::string_view kFindScript = REDISDB_FACETS_LUA R"lua(
local set = KEYS[2]
if ARGV[1] == 'code' then set = KEYS[4] elseif ARGV[1] == 'name' then set = KEYS[5] end
local members = redis.call('ZRANGE', set, ARGV[2], '+', 'BYLEX', 'LIMIT', 0, ARGV[3])
local want = tonumber(ARGV[4])
local q, currency, low, high = ARGV[5], ARGV[6], ARGV[7], ARGV[8]
local filtered = q ~= '' or currency ~= '' or low ~= '' or high ~= ''
local function below(a, b)
  local na, nb = string.sub(a, 1, 1) == '-', string.sub(b, 1, 1) == '-'
  if na ~= nb then return na end
  local x, y = a, b
  if na then x, y = string.sub(b, 2), string.sub(a, 2) end
  if #x ~= #y then return #x < #y end
  return x < y
end
local function keeps(f)
  if not filtered then return true end
  local amount, cur, code, name = facets(f)
  if amount == nil then return false end
  if currency ~= '' and (amount == '' or '=' .. cur ~= currency) then return false end
  if low ~= '' and (amount == '' or below(amount, low)) then return false end
  if high ~= '' and (amount == '' or below(high, amount)) then return false end
  if q == '' then return true end
  return string.find(code, q, 1, true) ~= nil or string.find(name, q, 1, true) ~= nil
end
local ids = {}
for i = 1, #members do
  ids[i] = ARGV[1] == 'id' and members[i] or string.sub(members[i], -16)
end
local out = {0, ''}
local found = {}
for from = 1, #ids, 500 do
  local to = math.min(from + 499, #ids)
  local fs = {}
  if filtered then fs = redis.call('HMGET', KEYS[3], unpack(ids, from, to)) end
  for i = from, to do
    out[1] = i
    out[2] = members[i]
    if keeps(fs[i - from + 1]) then
      found[#found + 1] = i
      if #found == want then break end
    end
  end
  if #found == want then break end
end
for from = 1, #found, 500 do
  local to = math.min(from + 499, #found)
  local some = {}
  for i = from, to do some[#some + 1] = ids[found[i]] end
  local records = redis.call('HMGET', KEYS[1], unpack(some))
  for i = 1, #records do
    out[#out + 1] = members[found[from + i - 1]]
    out[#out + 1] = records[i]
  end
end
return out
)lua";

}  // namespace catalogue::redisdb
