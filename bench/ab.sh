#!/usr/bin/env bash
# A/B load benchmark: runs two or more server binaries in alternating rounds
# on the same CPUs, so a change in machine load hits each alike, and prints
# per round the throughput, p99 and the server's CPU time per request (user +
# system time over the measured run, divided by the requests answered), which
# varies far less than throughput on a busy machine, and the user part of it
# alone (the kernel's part, mostly loopback TCP, is the same for any server).
#
#   bash bench/ab.sh OLD_BINARY NEW_BINARY
#
# Settings through the environment: ROUNDS (3), DURATION (4, seconds),
# CONNECTIONS (64), SERVER_CPUS (8,9), CLIENT_CPUS (10,11,12,13),
# TARGET (/health), ITEMS (0; with N > 0 each request posts N new items to
# TARGET through bench/lua/produce.lua). A binary is any executable that
# serves on APIPORT: a wrapper script can add settings.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
rounds="${ROUNDS:-3}" duration="${DURATION:-4}" connections="${CONNECTIONS:-64}"
server_cpus="${SERVER_CPUS:-8,9}" client_cpus="${CLIENT_CPUS:-10,11,12,13}"
target="${TARGET:-/health}" items="${ITEMS:-0}"
(( $# >= 1 )) || { echo "usage: bench/ab.sh BINARY..." >&2; exit 2; }

# "user system" CPU ticks of a process.
cpu_ticks() { awk '{ print $14, $15 }' "/proc/$1/stat"; }

bins=()
for bin in "$@"; do bins+=("$(realpath "$bin")"); done

for round in $(seq "$rounds"); do
  for bin in "${bins[@]}"; do
    port="$(free_port)"
    dir="$(mktemp -d)"
    (cd "$dir" && exec env -i PATH="$PATH" APIPORT="$port" LOGLEVEL=info \
      taskset -c "$server_cpus" "$bin" >/dev/null 2>"$dir/err") &
    pid=$!
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
    script=()
    (( items == 0 )) || script=(-s "$root/bench/lua/produce.lua")
    wrk=(taskset -c "$client_cpus" wrk -t4 -c"$connections")
    "${wrk[@]}" -d1s "${script[@]}" "http://127.0.0.1:$port$target" -- "$items" "w$round$RANDOM" >/dev/null
    before="$(cpu_ticks "$pid")"
    out="$("${wrk[@]}" -d"${duration}s" --latency "${script[@]}" "http://127.0.0.1:$port$target" \
      -- "$items" "m$round$RANDOM")"
    after="$(cpu_ticks "$pid")"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    rm -rf "$dir"
    awk -v round="$round" -v bin="$bin" -v a="$before" -v b="$after" \
        -v hz="$(getconf CLK_TCK)" -v bad="$(grep -c Non-2xx <<<"$out" || true)" '
      BEGIN { split(a, ta, " "); split(b, tb, " ") }
      /requests in/ { n = $1 }
      /Requests\/sec/ { rps = $2 }
      $1 == "99%" { p99 = $2 }
      END { user = (tb[1] - ta[1]) * 1e6 / hz / n
            printf "%s %s req/s=%s p99=%s cpu_us/req=%.2f user_us/req=%.2f non2xx=%s\n",
                   round, bin, rps, p99, user + (tb[2] - ta[2]) * 1e6 / hz / n, user, bad }' <<<"$out"
  done
done
