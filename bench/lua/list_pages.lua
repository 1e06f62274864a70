-- wrk script: GET /v1/produce pages of <limit> items from a random place.
--   wrk ... -s bench/lua/list_pages.lua <url> -- <limit>
-- Each request starts after a random id (a cursor is any 16 hex digits), so
-- the pages spread over the whole catalogue. Answers other than 200 are
-- counted, not fatal. The last line printed is
--   RESULT requests=<n> seconds=<s> rps=<r> p50_us=<u> p99_us=<u> bad=<n> errors=<n>

local tally = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "tally.lua")
local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end

function init(args)
  limit = tonumber(args[1]) or 10000
  bad = 0
  math.randomseed(os.time() * 100 + id)
end

function request()
  local cursor = string.format("%08x%08x", math.random(0, 0x7fffffff) * 2, math.random(0, 0x7fffffff))
  return wrk.format("GET", "/v1/produce?limit=" .. limit .. "&cursor=" .. cursor)
end

function response(status, headers, body)
  if status ~= 200 then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local bad_total, errors, seconds = tally.totals(threads, summary)
  io.write(string.format(
    "RESULT requests=%d seconds=%.2f rps=%.0f p50_us=%d p99_us=%d bad=%d errors=%d\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50), latency:percentile(99), bad_total, errors))
end
