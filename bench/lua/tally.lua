-- Shared by the wrk scripts: the run's totals for their RESULT lines.
--   local tally = dofile(<this folder> .. "tally.lua")
-- Each thread counts its unexpected answers in the global "bad".

local tally = {}

-- The unexpected answers of all threads, the socket errors and the run's
-- length in seconds.
function tally.totals(threads, summary)
  local bad = 0
  for _, t in ipairs(threads) do
    bad = bad + t:get("bad")
  end
  local e = summary.errors
  return bad, e.connect + e.read + e.write + e.timeout, summary.duration / 1e6
end

return tally
