-- wrk script: GET /v1/produce pages of <limit> items from a random place.
--   wrk ... -s bench/lua/list_pages.lua <url> -- <limit>
-- Each request starts after a random id (a cursor is any 16 hex digits), so
-- the pages spread over the whole catalogue. Answers other than 200 are
-- counted, not fatal. The last line printed is
--   RESULT requests=<n> seconds=<s> rps=<r> p50_us=<u> p99_us=<u> bad=<n> errors=<n>

local tally = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "tally.lua")
tally.expect(200, { result = "full" })

function init(args)
  limit = tonumber(args[1]) or 10000
  math.randomseed(os.time() * 100 + id)
end

function request()
  local cursor = string.format("%08x%08x", math.random(0, 0x7fffffff) * 2, math.random(0, 0x7fffffff))
  return wrk.format("GET", "/v1/produce?limit=" .. limit .. "&cursor=" .. cursor)
end
