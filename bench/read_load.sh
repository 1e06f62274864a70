#!/usr/bin/env bash
# Read-load benchmark over Redis: whether heavy reads take writes down.
# Starts a redis-server of its own (persistence off) and build/api over it
# with READAPI, posts ITEMS (10^6) items in batches of 100,000, then measures
# POST /v1/produce of one new item per request on POST_CONNECTIONS (4)
# connections, first alone and then while LIST_CONNECTIONS (32) clients read
# pages of LIMIT (10000) items from random places of the catalogue
# (bench/lua/list_pages.lua). Prints per run the posts per second, their p50
# and p99, the answers other than 201 (503 when the store is starved), and
# the list clients' pages per second, p99 and answers other than 200; then
# whether /ready stayed 200 meanwhile (polled every 100 ms).
#
# Aims: POST-1 p99 under 50 ms and not one 503 while the 32 list clients run.
#
# Expects a built build/api (make build). Settings through the environment:
#   ITEMS, POST_CONNECTIONS, LIST_CONNECTIONS, LIMIT, DURATION (20s),
#   WRK_THREADS (4 per wrk), API (build/api).
set -euo pipefail
shopt -s inherit_errexit

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
api="$(realpath -m "${API:-$root/build/api}")"
items="${ITEMS:-1000000}"
post_connections="${POST_CONNECTIONS:-4}"
list_connections="${LIST_CONNECTIONS:-32}"
limit="${LIMIT:-10000}"
duration="${DURATION:-20s}"
wrk_threads="${WRK_THREADS:-4}"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
require_tools wrk curl awk redis-server redis-cli
require_api "$api"
make_scratch

start_redis_server ""
port="$(free_port)"
start_service "$port" "" "$scratch/stderr" LOGLEVEL=warn READAPI=true \
  STOREURL="redis://127.0.0.1:$redis_port"
wait_listening "$port"
wait_ready "$port"

# The catalogue: batches of 100,000 items (about 14 MB each), 4 posted at once.
batch=100000
for (( from = 0; from < items; from += batch )); do
  n=$(( items - from < batch ? items - from : batch ))
  awk -v n="$n" -v from="$from" 'BEGIN {
    printf "["
    for (i = 0; i < n; i++) {
      if (i) printf ","
      printf "{\"code\":\"R%09d-4GH7\",\"name\":\"Read load item %d\",\"price\":{\"amount\":%d,\"currency\":\"USD\"}}", from + i, from + i, 100 + i % 900
    }
    printf "]" }' >"$scratch/batch-$from.json"
done
start=$(date +%s.%N)
find "$scratch" -name 'batch-*.json' -print0 |
  xargs -0 -P 4 -I{} curl -s -o /dev/null -w '%{http_code}\n' --max-time 300 \
    -H 'Content-Type: application/json' --data-binary @{} "http://127.0.0.1:$port/v1/produce" \
    >"$scratch/load-codes"
stored="$(redis-cli -p "$redis_port" ZCARD '{produce}:ids')"
echo "loaded $stored items in $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }') s" \
  "(answers: $(sort "$scratch/load-codes" | uniq -c | awk '{ printf "%s%sx%s", sep, $1, $2; sep = "," }'))"
(( stored == items )) || { echo "read_load.sh: $stored items stored, not $items" >&2; exit 1; }
rm -f "$scratch"/batch-*.json

field() { sed -n "s/^RESULT .*$1=\([0-9.]*\).*/\1/p" "$2"; }
ms() { awk -v u="$1" 'BEGIN { printf "%.1f", u / 1000 }'; }

# Polls /ready every 100 ms into $scratch/ready until the file stop exists.
poll_ready() {
  : >"$scratch/ready"
  while [[ ! -e $scratch/stop ]]; do
    curl -s -o /dev/null -w '%{http_code}\n' --max-time 1 "http://127.0.0.1:$port/ready" \
      >>"$scratch/ready" || echo 000 >>"$scratch/ready"
    sleep 0.1
  done
}

printf '%-12s %8s %9s %9s %8s %9s %10s %8s %s\n' run "post/s" "post p50" "post p99" "non-201" \
  "pages/s" "page p99" "non-200" "/ready"
for run in alone lists; do
  rm -f "$scratch/stop"
  poll_ready &
  poller=$!
  list_pid=""
  if [[ $run == lists ]]; then
    wrk -t"$wrk_threads" -c"$list_connections" -d"$duration" --timeout 10s \
      -s "$root/bench/lua/list_pages.lua" "http://127.0.0.1:$port/v1/produce" -- "$limit" \
      >"$scratch/lists.out" &
    list_pid=$!
    sleep 2  # the lists are running before the posts are measured
  fi
  wrk -t"$(( post_connections < wrk_threads ? post_connections : wrk_threads ))" \
    -c"$post_connections" -d"$duration" --latency --timeout 10s \
    -s "$root/bench/lua/produce.lua" "http://127.0.0.1:$port/v1/produce" -- 1 "$run-$$" \
    >"$scratch/posts.out" || true
  [[ -z $list_pid ]] || wait "$list_pid"
  touch "$scratch/stop"
  wait "$poller"
  pages="-" page_p99="-" page_bad="-"
  if [[ $run == lists ]]; then
    pages="$(field rps "$scratch/lists.out")"
    page_p99="$(ms "$(field p99_us "$scratch/lists.out")")ms"
    page_bad="$(field bad "$scratch/lists.out")"
  fi
  ready="$(sort "$scratch/ready" | uniq -c | awk '{ printf "%s%sx%s", sep, $1, $2; sep = "," }')"
  printf '%-12s %8s %9s %9s %8s %9s %10s %8s %s\n' "$run" "$(field rps "$scratch/posts.out")" \
    "$(ms "$(field p50_us "$scratch/posts.out")")ms" "$(ms "$(field p99_us "$scratch/posts.out")")ms" \
    "$(field bad "$scratch/posts.out")" "$pages" "$page_p99" "$page_bad" "$ready"
done
