#!/usr/bin/env bash
# Load benchmark of GET /health: build/api against nginx answering a static
# 200, both on the same two server CPUs with a log line per request, wrk on
# other CPUs. Prints requests per second and p50/p99 latency side by side for
# each round, and the median throughput ratio.
#
# Expects a built build/api (make build). Settings through the environment:
#   DURATION (10s per run), ROUNDS (3), CONNECTIONS (64), WRK_THREADS (4),
#   SERVER_CPUS (the first two CPUs this script may use),
#   CLIENT_CPUS (the next four), API (build/api).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
api="${API:-$root/build/api}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
wrk_threads="${WRK_THREADS:-4}"
rounds="${ROUNDS:-3}"

for tool in wrk nginx taskset; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x "$api" ]] || { echo "load.sh: $api not found; run make build first" >&2; exit 1; }

# The CPUs this process may run on, as a list.
mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) { for (i = $1; i <= $2; i++) print i } else print $1 }')
if (( ${#cpus[@]} < 3 )); then
  echo "load.sh: needs at least 3 CPUs, has ${#cpus[@]}" >&2
  exit 1
fi
server_cpus="${SERVER_CPUS:-${cpus[0]},${cpus[1]}}"
client_cpus="${CLIENT_CPUS:-$(IFS=,; echo "${cpus[*]:2:4}")}"

scratch="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# A port nothing listens on.
free_port() {
  local port
  while :; do
    port=$(( 20000 + RANDOM % 30000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

wait_listening() {
  local port=$1
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "load.sh: nothing listens on port $port" >&2
  return 1
}

# Runs wrk against port; prints "req/s p50 p99".
measure() {
  local port=$1 out
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d2s \
    "http://127.0.0.1:$port/health" >/dev/null
  out="$(taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency \
    "http://127.0.0.1:$port/health")"
  if grep -q "Non-2xx" <<<"$out"; then
    echo "load.sh: non-2xx answers from port $port" >&2
    echo "$out" >&2
    return 1
  fi
  awk '/Requests\/sec:/ { rps = $2 }
       $1 == "50%" { p50 = $2 }
       $1 == "99%" { p99 = $2 }
       END { printf "%s %s %s\n", rps, p50, p99 }' <<<"$out"
}

start_api() {
  local port=$1
  (cd "$scratch" && exec env -i PATH="$PATH" APIPORT="$port" LOGLEVEL=info ENV=bench \
    taskset -c "$server_cpus" "$api" >/dev/null 2>"$scratch/api.err") &
  pids+=($!)
  wait_listening "$port"
}

start_nginx() {
  local port=$1
  sed -e "s|@DIR@|$scratch|g" -e "s|@PORT@|$port|g" "$root/bench/nginx/nginx.conf" \
    >"$scratch/nginx.conf"
  taskset -c "$server_cpus" nginx -c "$scratch/nginx.conf" -p "$scratch" -e "$scratch/error.log" &
  pids+=($!)
  wait_listening "$port"
}

stop_last() {
  local pid="${pids[-1]}"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset 'pids[-1]'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "GET /health, ${connections} connections, ${wrk_threads} wrk threads on CPUs ${client_cpus}," \
  "servers on CPUs ${server_cpus}, ${rounds} x ${duration} each"
printf '%-6s %-8s %12s %10s %10s\n' round server req/s p50 p99
ratios=()
for round in $(seq "$rounds"); do
  # The two servers take turns, so a change in machine load hits both alike.
  port="$(free_port)"
  start_api "$port"
  read -r api_rps api_p50 api_p99 < <(measure "$port")
  stop_last
  printf '%-6s %-8s %12s %10s %10s\n' "$round" api "$api_rps" "$api_p50" "$api_p99"

  port="$(free_port)"
  start_nginx "$port"
  read -r nginx_rps nginx_p50 nginx_p99 < <(measure "$port")
  stop_last
  printf '%-6s %-8s %12s %10s %10s\n' "$round" nginx "$nginx_rps" "$nginx_p50" "$nginx_p99"
  ratios+=("$(awk -v a="$api_rps" -v n="$nginx_rps" 'BEGIN { printf "%.2f", a / n }')")
done
echo "api/nginx throughput per round: ${ratios[*]}; median $(printf '%s\n' "${ratios[@]}" | median)"
