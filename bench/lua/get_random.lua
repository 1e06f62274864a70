-- wrk script: GET /v1/produce/{code} of codes drawn at random from the
-- stored ones, "load-1" to "load-<N>" (bench/load.sh stores them).
--   wrk ... -s bench/lua/get_random.lua <url> -- <N> <run tag>
-- Every answer of a correct server is 200; any other answer, or any socket
-- error, makes wrk exit with status 1.

local tally = dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "tally.lua")
tally.expect(200, { fatal = true })

function init(args)
  stored = tonumber(args[1]) or 1
  math.randomseed(id * 7919 + os.time())
end

function request()
  return wrk.format("GET", "/v1/produce/load-" .. math.random(1, stored))
end
