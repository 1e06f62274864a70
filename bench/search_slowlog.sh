#!/usr/bin/env bash
# What filtered and sorted pages cost Redis: starts a redis-server and the
# server over it (READAPI), fills the catalogue with 100-item posts through
# wrk for FILL seconds, then follows the whole Link chain of a few searches
# with SLOWLOG recording every command, and prints per search the pages, the
# wall time and the find script's runs: how many, the longest, the median,
# the 99th percentile and how many took over 5 ms (Redis's own clock).
#
#   bash bench/search_slowlog.sh [BINARY]   (default build/api)
#
# Settings through the environment: FILL (6, seconds). On a busy machine run
# Redis at a higher priority (REDIS_PREFIX='nice -n -15') so that what the
# slow log shows is the scripts' work rather than time spent preempted.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bin="$(realpath "${1:-$root/build/api}")" fill="${FILL:-6}"
require_api "$bin"
require_tools redis-server redis-cli wrk curl python3
make_scratch
rport="$(free_port)"
# shellcheck disable=SC2086
${REDIS_PREFIX:-} redis-server --port "$rport" --save '' --appendonly no --dir "$scratch" \
  >"$scratch/redis.log" 2>&1 &
pids+=($!)
wait_listening "$rport"
aport="$(free_port)"
(cd "$scratch" && exec env -i PATH="$PATH" APIPORT="$aport" READAPI=true \
  STOREURL="redis://127.0.0.1:$rport" LOGLEVEL=warn "$bin" >/dev/null 2>"$scratch/api.err") &
pids+=($!)
wait_listening "$aport"
wrk -t4 -c32 -d"${fill}s" -s "$root/bench/lua/produce.lua" "http://127.0.0.1:$aport/v1/produce" \
  -- 100 "s$RANDOM" | grep RESULT || true
echo "stored: $(redis-cli -p "$rport" zcard '{produce}:ids')"
redis-cli -p "$rport" config set slowlog-log-slower-than 0 >/dev/null
redis-cli -p "$rport" config set slowlog-max-len 1000000 >/dev/null

chain() {
  redis-cli -p "$rport" slowlog reset >/dev/null
  local url="http://127.0.0.1:$aport$1" pages=0 start link
  start=$(date +%s%N)
  while [[ -n "$url" ]] && (( pages < 5000 )); do
    link=$(curl -s -D - -o /dev/null "$url" | tr -d '\r' |
      sed -n 's/^Link: <\(.*\)>; rel="next"/\1/Ip')
    pages=$((pages + 1))
    url=""
    [[ -z "$link" ]] || url="http://127.0.0.1:$aport$link"
  done
  local runs
  runs=$(redis-cli -p "$rport" --json slowlog get 1000000 | python3 -c '
import json, sys
d = sorted(e[2] for e in json.load(sys.stdin) if str(e[3][0]).lower() == "evalsha")
if d:
    print(f"runs={len(d)} max_us={d[-1]} median_us={d[len(d) // 2]} "
          f"p99_us={d[int(len(d) * 0.99)]} over_5ms={sum(1 for x in d if x > 5000)}")
else:
    print("runs=0")')
  echo "$1 pages=$pages ms=$(( ($(date +%s%N) - start) / 1000000 )) $runs"
}
chain "/v1/produce?q=nothing-matches-this&limit=1000"
chain "/v1/produce?q=bench&limit=10000"
chain "/v1/produce?q=bench&limit=10000&sort=name"
chain "/v1/produce?currency=USD&min_price=100&max_price=300&limit=10000&sort=code"
chain "/v1/produce?sort=name&limit=10000"
