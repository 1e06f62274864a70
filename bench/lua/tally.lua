-- Shared by the wrk scripts: the counting of unexpected answers and the
-- run's totals for their RESULT lines.
--   local tally = dofile(<this folder> .. "tally.lua")
--   tally.expect(<status>, { result = "full" | "short", fatal = true })
-- Each thread counts its unexpected answers in the global "bad" and has its
-- number (from 1) in the global "id".

local tally = {}
local threads = {}

-- The unexpected answers of all threads, the socket errors and the run's
-- length in seconds.
function tally.totals(summary)
  local bad = 0
  for _, t in ipairs(threads) do
    bad = bad + t:get("bad")
  end
  local e = summary.errors
  return bad, e.connect + e.read + e.write + e.timeout, summary.duration / 1e6
end

-- The RESULT lines a script may print at the end: "full" with the run's
-- length and latency percentiles, "short" with the counts alone.
local function result_line(kind, summary, latency, bad, errors, seconds)
  if kind == "full" then
    return string.format(
      "RESULT requests=%d seconds=%.2f rps=%.0f p50_us=%d p99_us=%d bad=%d errors=%d\n",
      summary.requests, seconds, summary.requests / seconds,
      latency:percentile(50), latency:percentile(99), bad, errors)
  end
  return string.format("RESULT requests=%d rps=%.0f bad=%d errors=%d\n",
    summary.requests, summary.requests / seconds, bad, errors)
end

-- Defines wrk's setup, response and done for a script whose every answer of
-- a correct server has status want. options.result names the RESULT line
-- done prints (none by default); with options.fatal, any unexpected answer
-- or socket error makes wrk exit with status 1 (said in a line of its own
-- when there is no RESULT line).
function tally.expect(want, options)
  bad = 0

  function setup(thread)
    table.insert(threads, thread)
    thread:set("id", #threads)
  end

  function response(status, headers, body)
    if status ~= want then
      bad = bad + 1
    end
  end

  function done(summary, latency, requests)
    local bad_total, errors, seconds = tally.totals(summary)
    if options.result then
      io.write(result_line(options.result, summary, latency, bad_total, errors, seconds))
    end
    if options.fatal and (bad_total > 0 or errors > 0) then
      if not options.result then
        io.write(string.format("wrong answers: %d, socket errors: %d\n", bad_total, errors))
      end
      os.exit(1)
    end
  end
end

return tally
