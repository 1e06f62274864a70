#!/usr/bin/env bash
# Staleness of READFROM=local: two instances, A and B, each with READFROM=local
# over one redis-server (persistence off), wrk posting new items to A all the
# while (1 item per request, CONNECTIONS connections), and a probe that posts
# one more item to A, and from its 201 reads it on B (GET by code, again and
# again on one connection) until B answers 200. Prints the probe's delays from
# the 201 on A to the first 200 on B (p50, p99, max over SAMPLES probes) and
# the load's writes per second.
#
# Expects a built build/api (make build). Settings through the environment:
#   SAMPLES (2000), CONNECTIONS (8), WRK_THREADS (2), API (build/api),
#   SERVER_CPUS (A and B: the first two CPUs this script may use),
#   CLIENT_CPUS (wrk and the probe: the next two), REDIS_CPU (the one after).
set -euo pipefail
shopt -s inherit_errexit

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
api="${API:-$root/build/api}"
samples="${SAMPLES:-2000}"
connections="${CONNECTIONS:-8}"
wrk_threads="${WRK_THREADS:-2}"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
require_tools wrk redis-server python3 taskset curl
require_api "$api"
load_cpus 5
split_cpus 2 2
redis_cpu="${REDIS_CPU:-${cpus[4]}}"
make_scratch

start_redis_server "$redis_cpu"

start_copy() {
  local port=$1
  start_service "$port" "$server_cpus" "$scratch/api.err" LOGLEVEL=info \
    STOREURL="redis://127.0.0.1:$redis_port" READFROM=local READAPI=true
  wait_listening "$port"
  wait_ready "$port"
}
a_port="$(free_port)"
start_copy "$a_port"
b_port="$(free_port)"
start_copy "$b_port"

# The load runs longer than the probe needs; it is stopped once the probe ends.
taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d600s \
  -s "$root/bench/lua/produce.lua" "http://127.0.0.1:$a_port/v1/produce" -- 1 "load-$$" \
  >"$scratch/wrk.out" 2>&1 &
wrk_pid=$!
pids+=("$wrk_pid")
sleep 2
before="$(redis-cli -p "$redis_port" HLEN '{produce}:records')"
started="$(date +%s.%N)"

taskset -c "$client_cpus" python3 - "$a_port" "$b_port" "$samples" <<'EOF'
import http.client, sys, time
a_port, b_port, samples = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
a = http.client.HTTPConnection("127.0.0.1", a_port)
b = http.client.HTTPConnection("127.0.0.1", b_port)
delays = []
for i in range(samples):
    code = "probe-%d" % i
    body = '[{"code":"%s","name":"Probe","price":{"amount":1,"currency":"USD"}}]' % code
    a.request("POST", "/v1/produce", body, {"Content-Type": "application/json"})
    r = a.getresponse(); r.read()
    if r.status != 201:
        sys.exit("copy_staleness.sh: the probe's post got %d" % r.status)
    acked = time.monotonic()
    while True:
        b.request("GET", "/v1/produce/" + code)
        r = b.getresponse(); r.read()
        if r.status == 200:
            break
        if r.status != 404:
            sys.exit("copy_staleness.sh: the probe's read got %d" % r.status)
        if time.monotonic() - acked > 10:
            sys.exit("copy_staleness.sh: %s not readable on B after 10 s" % code)
    delays.append((time.monotonic() - acked) * 1000)
delays.sort()
def at(q): return delays[min(len(delays) - 1, int(q * len(delays)))]
print("201 on A -> 200 on B over %d probes: p50 %.2f ms, p99 %.2f ms, max %.2f ms"
      % (len(delays), at(0.50), at(0.99), delays[-1]))
EOF

after="$(redis-cli -p "$redis_port" HLEN '{produce}:records')"
ended="$(date +%s.%N)"
kill "$wrk_pid" 2>/dev/null || true
awk -v a="$before" -v b="$after" -v t0="$started" -v t1="$ended" -v c="$connections" \
  'BEGIN { printf "meanwhile: %.0f posts/s to A (wrk, %d connections, 1 item each)\n",
           (b - a) / (t1 - t0), c }'
