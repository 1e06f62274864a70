// The batch insert of a table kept in Redis, as one Lua script: atomic (no
// other command runs between its steps) and one round trip per batch.
//
// KEYS[1] is the table's hash from id to record, KEYS[2] its sorted set of
// ids; both under one hash tag (say "{produce}:records" and "{produce}:ids")
// so that they live on one node. ARGV holds n ids (16 hex digits each) and
// then the n records, the i-th record for the i-th id. In order, each id is
// stored with HSETNX and added to the sorted set with score 0, where equal
// scores sort members by their bytes, which for fixed-width hex is the order
// of the unsigned ids. The first id already stored (by an earlier call or
// earlier in the same batch) stops the batch; what came before it stays. The
// reply is the number of records stored: n when all were new.
#pragma once

#include <string_view>

namespace redis {

inline constexpr std::string_view kBatchInsertScript = R"lua(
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

}  // namespace redis
