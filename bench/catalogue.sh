#!/usr/bin/env bash
# A catalogue of ITEMS (10^6) items kept in a journal (DATAFILE): how long an
# NDJSON import of them takes, how fast the export streams them, how long
# start-up takes to replay them, and the p99 of POST-1 at CONNECTIONS (64)
# with and without snapshots being written meanwhile (a snapshot begun every
# SNAPSHOT_EVERY seconds, 0.5 by default, each of the whole catalogue).
#
# Expects a built build/api (make build). Settings through the environment:
#   ITEMS (1000000), ROUNDS (3), DURATION (10s), CONNECTIONS (64),
#   WRK_THREADS (4), FSYNC (always), SERVER_CPUS (the first two CPUs this
#   script may use), CLIENT_CPUS (the next four), API (build/api), JOURNAL_DIR
#   (the scratch directory by default: say which disk it is on).
set -euo pipefail
shopt -s inherit_errexit

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
api="$(realpath "${API:-$root/build/api}")"
items="${ITEMS:-1000000}"
rounds="${ROUNDS:-3}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
wrk_threads="${WRK_THREADS:-4}"
fsync_mode="${FSYNC:-always}"
snapshot_every="${SNAPSHOT_EVERY:-0.5}"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
require_tools wrk taskset curl awk
require_api "$api"
load_cpus 3
split_cpus 2 4
make_scratch
dir="$(mktemp -d "${JOURNAL_DIR:-$scratch}/catalogue-XXXXXX")"

# The service over the journal in dir; its process id in api_pid.
start() {
  port="$(free_port)"
  start_service "$port" "$server_cpus" "$scratch/api.err" LOGLEVEL=info READAPI=true \
    DATAFILE="$dir/produce" FSYNC="$fsync_mode"
  # Start-up replays the catalogue first: wait up to 120 s.
  wait_listening "$port" 120
}

stop() {
  kill -TERM "$api_pid"
  wait "$api_pid" || true
}

seconds_now() { date +%s.%N; }

echo "catalogue.sh: $items items, FSYNC=$fsync_mode, journal in $dir"
echo "disk: $(df -h --output=source,fstype,size "$dir" | tail -1 | tr -s ' ')"

awk -v n="$items" 'BEGIN { for (i = 0; i < n; i++)
  printf "{\"code\":\"CAT-%08d\",\"name\":\"Catalogue item %d\",\"price\":{\"amount\":%d,\"currency\":\"EUR\"}}\n", i, i, i % 10000 }' \
  >"$scratch/items.ndjson"
bytes=$(stat -c %s "$scratch/items.ndjson")

start
t0=$(seconds_now)
answer="$(curl -sS -X POST "http://127.0.0.1:$port/v1/produce" \
  -H 'Content-Type: application/x-ndjson' --data-binary @"$scratch/items.ndjson")"
t1=$(seconds_now)
[[ "$answer" == "{\"stored\":$items}" ]] || { echo "import answered $answer" >&2; exit 1; }
awk -v a="$t0" -v b="$t1" -v n="$items" -v by="$bytes" \
  'BEGIN { printf "import: %.2f s, %.0f items/s, %.1f MB/s\n", b - a, n / (b - a), by / (b - a) / 1e6 }'

for round in $(seq "$rounds"); do
  curl -sS -o /dev/null -H 'Accept: application/x-ndjson' -w '%{size_download} %{time_total}\n' \
    "http://127.0.0.1:$port/v1/produce" |
    awk -v r="$round" '{ printf "export round %d: %d bytes in %.2f s, %.1f MB/s\n", r, $1, $2, $1 / $2 / 1e6 }'
done

# p99 of POST-1 without and with snapshots being written.
post1() {
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d"$duration" \
    -s "$root/bench/lua/produce.lua" "http://127.0.0.1:$port/v1/produce" -- 1 "$1" |
    awk '/^RESULT/ { print }'
}
# Waits until no snapshot is being written: one more is asked for, which is
# refused as busy while one runs, and waited for until its line is logged.
settle() {
  local written
  written=$(grep -c "snapshot written" "$scratch/api.err" || true)
  curl -s -o /dev/null -X POST "http://127.0.0.1:$port/v1/admin/snapshot"
  for _ in $(seq 1200); do
    (( $(grep -c "snapshot written" "$scratch/api.err" || true) > written )) && return 0
    sleep 0.1
  done
  echo "catalogue.sh: a snapshot did not end within 120 s" >&2
  return 1
}
settle
for round in $(seq "$rounds"); do
  echo "POST-1 round $round, no snapshot:    $(post1 "plain-$round")"
  (
    end=$(( $(date +%s) + ${duration%s} + 1 ))
    while (( $(date +%s) < end )); do
      curl -s -o /dev/null -X POST "http://127.0.0.1:$port/v1/admin/snapshot"
      sleep "$snapshot_every"
    done
  ) &
  snapshots=$!
  echo "POST-1 round $round, with snapshots: $(post1 "snap-$round")"
  wait "$snapshots"
  settle
done

for round in $(seq "$rounds"); do
  stop
  start
  grep -o "items replayed in [0-9.]*s" "$scratch/api.err" | tail -1 |
    sed "s/^/start-up round $round: /"
done
stop
