-- wrk script: POST /v1/produce with N new items per request.
--   wrk ... -s bench/lua/produce.lua <url> -- <items per request> <run tag>
-- Every code is unique across threads and requests (and across runs with
-- different tags), so every answer of a correct server is 201. Any other
-- answer, or any socket error, makes wrk exit with status 1.
-- The last line printed is
--   RESULT requests=<n> seconds=<s> rps=<r> p50_us=<u> p99_us=<u> bad=<n> errors=<n>

-- This folder, so the shared tally loads wherever wrk runs.
local tally = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "tally.lua")
tally.expect(201, { result = "full", fatal = true })

function init(args)
  items = tonumber(args[1]) or 1
  tag = args[2] or "run"
  counter = 0
  item_tail = '","name":"Bench item","price":{"amount":199,"currency":"usd"}}'
  headers = { ["Content-Type"] = "application/json" }
end

function request()
  counter = counter + 1
  local base = tag .. "-" .. id .. "-" .. counter .. "-"
  local parts = {}
  for i = 1, items do
    parts[i] = '{"code":"' .. base .. i .. item_tail
  end
  return wrk.format("POST", nil, headers, "[" .. table.concat(parts, ",") .. "]")
end
