#!/usr/bin/env bash
# Body memory benchmark: what large and slow request bodies cost the server's
# resident memory, in memory and over Redis. For each store, each load runs
# on a new server (and an emptied redis-server of its own):
#   one     one batch of 100,000 items (about 16.1 MB) posted alone;
#   eight   that batch posted on 8 connections at once (one stores it, the
#           others are refused at their first item, so the catalogue holds
#           100,000 items after either load);
#   slow    SLOW_CONNECTIONS (100) connections each trickling a batch of
#           about 4 MiB at SLOW_RATE (256k) bytes a second.
# Prints per load the answers by status, the server's VmRSS before, its peak
# (VmHWM) and its VmRSS SETTLE (3) seconds after the last answer.
#
# Aims: the eight load peaks under 400 MB and settles under 50 MB in both
# stores.
#
# Expects a built build/api (make build). Settings through the environment:
#   STORES ("memory redis"), LOADS ("one eight slow"), SLOW_CONNECTIONS,
#   SLOW_RATE, SETTLE, API (build/api), SERVER_ENV (more settings for the
#   server, e.g. "BODYMEMORY=67108864").
set -euo pipefail
shopt -s inherit_errexit

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
api="$(realpath -m "${API:-$root/build/api}")"
stores="${STORES:-memory redis}"
loads="${LOADS:-one eight slow}"
slow_connections="${SLOW_CONNECTIONS:-100}"
slow_rate="${SLOW_RATE:-256k}"
settle="${SETTLE:-3}"
read -r -a server_env <<<"${SERVER_ENV:-}"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
require_tools curl awk redis-server redis-cli
require_api "$api"
make_scratch

# A batch of n items of about 161 bytes each, codes starting with tag.
make_batch() {
  local n=$1 tag=$2
  awk -v n="$n" -v tag="$tag" 'BEGIN {
    printf "["
    for (i = 0; i < n; i++) {
      if (i) printf ","
      printf "{\"code\":\"%s%07d-4GH7-QPL9-3N4M\",\"name\":\"Lettuce from the market garden, crisp, green, one head, washed, packed by hand\",\"price\":{\"amount\":%d,\"currency\":\"USD\"}}", tag, i, 100 + i % 900
    }
    printf "]" }'
}
make_batch 100000 B >"$scratch/big.json"
make_batch 25000 S >"$scratch/slow.json"

status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Starts a server over store; sets api_pid and port.
start_api() {
  local store=$1 url=()
  port="$(free_port)"
  if [[ $store == redis ]]; then
    redis-cli -p "$redis_port" FLUSHALL >/dev/null
    url=(STOREURL="redis://127.0.0.1:$redis_port")
  fi
  start_service "$port" "" "$scratch/stderr" LOGLEVEL=warn "${url[@]}" "${server_env[@]}"
  wait_listening "$port"
  [[ $store != redis ]] || wait_ready "$port"
}

# Posts file on n connections at once, at rate bytes/s when given; leaves
# the status of each answer in $scratch/codes.
post_many() {
  local n=$1 file=$2 rate=${3:-} limit=() i
  [[ -n $rate ]] && limit=(--limit-rate "$rate")
  : >"$scratch/codes"
  for i in $(seq "$n"); do
    curl -s -o /dev/null -w '%{http_code}\n' --max-time 120 "${limit[@]}" \
      -H 'Content-Type: application/json' --data-binary "@$file" \
      "http://127.0.0.1:$port/v1/produce" >>"$scratch/codes" &
  done
  wait_posts
}

wait_posts() {
  local pid
  for pid in $(jobs -p); do
    [[ " ${pids[*]} " == *" $pid "* ]] || wait "$pid" || true
  done
}

row() { printf '%-7s %-6s %-22s %10s %10s %10s\n' "$@"; }
row store load answers "RSS start" "RSS peak" "RSS after"
[[ $stores == *redis* ]] && start_redis_server ""
for store in $stores; do
  for load in $loads; do
    start_api "$store"
    start_kb="$(status_kb "$api_pid" VmRSS)"
    case $load in
      one) post_many 1 "$scratch/big.json" ;;
      eight) post_many 8 "$scratch/big.json" ;;
      slow) post_many "$slow_connections" "$scratch/slow.json" "$slow_rate" ;;
      *) echo "body_memory.sh: unknown load $load" >&2; exit 1 ;;
    esac
    sleep "$settle"
    answers="$(sort "$scratch/codes" | uniq -c | awk '{ printf "%s%sx%s", sep, $1, $2; sep = "," }')"
    row "$store" "$load" "$answers" "$(mb "$start_kb")M" \
      "$(mb "$(status_kb "$api_pid" VmHWM)")M" "$(mb "$(status_kb "$api_pid" VmRSS)")M"
    kill "$api_pid"
    wait "$api_pid" 2>/dev/null || true
    unset 'pids[-1]'
  done
done
