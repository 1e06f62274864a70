-- wrk script: POST /v1/produce with one item whose price amount is a string,
-- so every answer of a correct server is 500 and writes a failure report.
--   wrk ... -s bench/lua/price_failure.lua <url>
-- The last line printed is
--   RESULT requests=<n> rps=<r> bad=<n> errors=<n>
-- where bad counts answers other than 500; any bad answer or socket error
-- makes wrk exit with status 1.

-- This folder, so the shared tally loads wherever wrk runs.
local tally = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "tally.lua")
tally.expect(500, { result = "short", fatal = true })

function init(args)
  local body = '[{"code":"a","name":"n","price":{"amount":"x","currency":"USD"}}]'
  req = wrk.format("POST", nil, { ["Content-Type"] = "application/json" }, body)
end

function request()
  return req
end
