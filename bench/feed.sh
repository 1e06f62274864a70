#!/usr/bin/env bash
# Change feed under load: build/api with READAPI pinned to SERVER_CPUS, and
# bench/feed/feed_client on CLIENT_CPUS with WATCHERS streams of
# GET /v1/events while RATE new items a second are posted for DURATION
# seconds (batches of BATCH). Each store of STORES is run twice: without
# watchers (what the posts alone cost the server) and with them; the
# difference is the fan-out's CPU, shown per event delivered.
#
#   bench/feed.sh
#
# Settings through the environment: WATCHERS (1000), RATE (10000),
# DURATION (10), BATCH (10), STORES ("memory redis"), SERVER_CPUS (first 4
# CPUs), CLIENT_CPUS (the next 4), REDIS_CPU (the next one), BUILD (build).
set -euo pipefail
shopt -s inherit_errexit

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
build="$(realpath "${BUILD:-$root/build}")"
api="$build/api"
require_api "$api"
require_tools taskset redis-server
cmake --build "$build" --target feed_client >/dev/null
client="$build/bench/feed/feed_client"

watchers="${WATCHERS:-1000}"
rate="${RATE:-10000}"
duration="${DURATION:-10}"
batch="${BATCH:-10}"
stores="${STORES:-memory redis}"
load_cpus 9
server_cpus="${SERVER_CPUS:-${cpus[0]},${cpus[1]},${cpus[2]},${cpus[3]}}"
client_cpus="${CLIENT_CPUS:-${cpus[4]},${cpus[5]},${cpus[6]},${cpus[7]}}"
redis_cpu="${REDIS_CPU:-${cpus[8]}}"
ulimit -n "$(ulimit -Hn)"

make_scratch

# One run: the client's report in $scratch/report, its status in run_status.
run() {
  local store=$1 n=$2 port redis_port="" env=(READAPI=true LOGLEVEL=warn)
  port="$(free_port)"
  if [[ $store == redis ]]; then
    redis_port="$(free_port)"
    taskset -c "$redis_cpu" redis-server --port "$redis_port" --save '' --appendonly no \
      --dir "$scratch" >"$scratch/redis.log" 2>&1 &
    pids+=($!)
    local redis_pid=$!
    wait_listening "$redis_port"
    env+=(STOREURL="redis://127.0.0.1:$redis_port")
  fi
  (cd "$scratch" && exec env -i PATH="$PATH" APIPORT="$port" "${env[@]}" \
    taskset -c "$server_cpus" "$api" >/dev/null 2>"$scratch/api.err") &
  local api_pid=$!
  pids+=("$api_pid")
  wait_listening "$port"
  run_status=0
  taskset -c "$client_cpus" "$client" "$port" "$api_pid" "$n" "$rate" "$duration" "$batch" 4 \
    >"$scratch/report" || run_status=$?
  kill "$api_pid"
  wait "$api_pid" 2>/dev/null || true
  if [[ -n $redis_port ]]; then
    kill "$redis_pid"
    wait "$redis_pid" 2>/dev/null || true
  fi
}

echo "feed: $watchers watchers, $rate items/s for $duration s in batches of $batch;" \
  "server on CPUs $server_cpus, client on $client_cpus, redis on $redis_cpu"
status=0
for store in $stores; do
  echo "== $store, no watchers"
  run "$store" 0
  (( run_status == 0 )) || status=1
  base="$(cat "$scratch/report")"; echo "$base"
  echo "== $store, $watchers watchers"
  run "$store" "$watchers"
  (( run_status == 0 )) || status=1
  loaded="$(cat "$scratch/report")"; echo "$loaded"
  cpu0="$(sed -n 's/^server cpu \([0-9.]*\)s.*/\1/p' <<<"$base")"
  cpu1="$(sed -n 's/^server cpu \([0-9.]*\)s.*/\1/p' <<<"$loaded")"
  events=$(( rate * duration / batch * batch * watchers ))
  awk -v a="$cpu0" -v b="$cpu1" -v e="$events" -v s="$store" \
    'BEGIN { printf "%s: fan-out cpu %.2f s, %.0f ns per event delivered\n", s, b - a, (b - a) * 1e9 / e }'
done
exit "$status"
