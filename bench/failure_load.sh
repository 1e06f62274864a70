#!/usr/bin/env bash
# Failure-report load benchmark: what a stream of failing requests costs the
# rest of the service. Starts build/api, measures GET /health on an idle
# server, then posts items with a non-numeric price amount from FAILURE
# connections at full speed (bench/lua/price_failure.lua: every answer must be
# 500, each writes a failure report) while a second wrk measures GET /health
# on connections of its own; then, for comparison, the same beside as many
# connections getting /health, a load as heavy without failures. Prints per
# round the three /health p99 figures, the ratio of the loaded to the idle one,
# the failing posts per second, the bytes per second the server wrote to
# standard error meanwhile and the server's resident memory (VmRSS) at start
# and after the failure load; then the median ratio and the largest growth.
#
# Aims: resident memory grows by less than 30 MB in all, and /health p99 under
# the failure load stays within twice the idle figure.
#
# Each round starts a new server, so each meets its first failure under load.
# Expects a built build/api (make build). Settings through the environment:
#   ROUNDS (3), DURATION (10s per measurement), FAILURE_CONNECTIONS (16),
#   HEALTH_CONNECTIONS (16), WRK_THREADS (2 per wrk),
#   SERVER_CPUS (the first four CPUs this script may use; the server runs one
#   thread per CPU), CLIENT_CPUS (the next four), API (build/api),
#   SERVER_STDERR (a file in the scratch folder, removed at the end; name one
#   to keep the failure reports).
set -euo pipefail
# A failure inside $(...) fails the assignment that uses it.
shopt -s inherit_errexit

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
api="$(realpath -m "${API:-$root/build/api}")"
duration="${DURATION:-10s}"
failure_connections="${FAILURE_CONNECTIONS:-16}"
health_connections="${HEALTH_CONNECTIONS:-16}"
wrk_threads="${WRK_THREADS:-2}"
rounds="${ROUNDS:-3}"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
require_tools wrk taskset
require_api "$api"
load_cpus 2
split_cpus 4 4
[[ -n $client_cpus ]] || client_cpus="${cpus[-1]}"

make_scratch
server_stderr="$(realpath -m "${SERVER_STDERR:-$scratch/stderr}")"

# Size of a file in bytes.
bytes_of() { stat -c %s "$1"; }
# Seconds of a wrk duration such as 10s, 2m or 1h.
seconds_of() {
  awk -v d="$1" 'BEGIN { v = d + 0; if (d ~ /m$/) v *= 60; else if (d ~ /h$/) v *= 3600; print v }'
}

# Resident memory of process pid in kB.
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }

# Fails unless the server process pid still runs (a port taken by another
# process between free_port and the server's bind would end it at once).
alive() {
  local status
  kill -0 "$1" 2>/dev/null && return 0
  wait "$1" 2>/dev/null && status=0 || status=$?
  echo "failure_load.sh: the server has exited with status $status" >&2
  return 1
}

# wrk's latency in microseconds: "850.00us", "1.23ms" or "1.05s".
to_us() {
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) f = 1; else if (t ~ /ms$/) f = 1000; else if (t ~ /m$/) f = 60e6; else f = 1e6
    printf "%.0f", v * f }'
}

# Measures GET /health of port for the duration; prints "req/s p99_us". Any
# answer other than 2xx or a socket error fails it.
measure_health() {
  local port=$1 seconds=$2 out
  if ! out="$(taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$health_connections" \
                -d"$seconds" --latency "http://127.0.0.1:$port/health")" ||
     grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "failure_load.sh: wrong answers or socket errors from /health" >&2
    echo "$out" >&2
    return 1
  fi
  awk '/Requests\/sec:/ { rps = $2 } $1 == "99%" { p99 = $2 } END { print rps, p99 }' <<<"$out" |
    { read -r rps p99; echo "$rps $(to_us "$p99")"; }
}

# Prints one row of the table.
row() { printf '%-6s %10s %10s %10s %10s %7s %10s %11s %9s %9s %9s\n' "$@"; }

# One round on a new server: /health idle, beside the failing posts, then
# beside as many connections getting /health (the same load without
# failures, for comparison). Prints the row and leaves
# "idle_p99 load_p99 growth_kB" in $scratch/round.
run_round() {
  local round=$1 port api_pid rss_start rss_after idle_rps idle_p99 load_rps load_p99
  local failure_pid failure_rps control_pid control_p99 err_before err_after
  port="$(free_port)"
  : >"$server_stderr"
  start_service "$port" "$server_cpus" "$server_stderr" LOGLEVEL=info
  wait_listening "$port"
  alive "$api_pid"
  rss_start="$(rss_kb "$api_pid")"
  if (( round == 1 )); then
    echo "server on CPUs $server_cpus" \
      "($(awk '$1 == "Threads:" { print $2 }' "/proc/$api_pid/status") threads)," \
      "wrk on CPUs $client_cpus; $health_connections /health connections," \
      "$failure_connections failure connections; $rounds x $duration per measurement"
    row round "idle r/s" "idle p99" "load r/s" "load p99" ratio "fails/s" "stderr B/s" \
      "RSS start" "RSS end" "ctl p99"
  fi

  measure_health "$port" 2s >/dev/null
  read -r idle_rps idle_p99 < <(measure_health "$port" "$duration")
  alive "$api_pid"

  err_before="$(bytes_of "$server_stderr")"
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$failure_connections" -d"$duration" \
    -s "$root/bench/lua/price_failure.lua" "http://127.0.0.1:$port/v1/produce" \
    >"$scratch/failures.out" &
  failure_pid=$!
  read -r load_rps load_p99 < <(measure_health "$port" "$duration")
  if ! wait "$failure_pid"; then
    echo "failure_load.sh: answers other than 500 or socket errors from the failing posts" >&2
    cat "$scratch/failures.out" >&2
    return 1
  fi
  alive "$api_pid"
  err_after="$(bytes_of "$server_stderr")"
  rss_after="$(rss_kb "$api_pid")"

  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$failure_connections" -d"$duration" \
    "http://127.0.0.1:$port/health" >/dev/null &
  control_pid=$!
  read -r _ control_p99 < <(measure_health "$port" "$duration")
  wait "$control_pid"
  alive "$api_pid"
  kill "$api_pid"
  wait "$api_pid" 2>/dev/null || true
  unset 'pids[-1]'

  failure_rps="$(sed -n 's/^RESULT .*rps=\([0-9]*\).*/\1/p' "$scratch/failures.out")"
  row "$round" "$idle_rps" "${idle_p99}us" "$load_rps" "${load_p99}us" \
    "$(awk -v l="$load_p99" -v i="$idle_p99" 'BEGIN { printf "%.2f", l / i }')" \
    "$failure_rps" \
    "$(awk -v b="$(( err_after - err_before ))" -v s="$(seconds_of "$duration")" \
      'BEGIN { printf "%.0f", b / s }')" \
    "${rss_start}k" "${rss_after}k" "${control_p99}us"
  echo "$idle_p99 $load_p99 $(( rss_after - rss_start ))" >"$scratch/round"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo missed; fi; }

ratios=()
growths=()
for round in $(seq "$rounds"); do
  run_round "$round"
  read -r idle_p99 load_p99 growth_kb <"$scratch/round"
  ratios+=("$(awk -v l="$load_p99" -v i="$idle_p99" 'BEGIN { printf "%.2f", l / i }')")
  growths+=("$growth_kb")
done
ratio="$(printf '%s\n' "${ratios[@]}" | median)"
growth_mb="$(printf '%s\n' "${growths[@]}" | sort -g | tail -1 |
  awk '{ printf "%.1f", $1 / 1024 }')"
echo "/health p99 under failure load / idle, median: $ratio (aim under 2: $(verdict "$ratio < 2"))"
echo "largest VmRSS growth: $growth_mb MB (aim under 30: $(verdict "$growth_mb < 30"))"
