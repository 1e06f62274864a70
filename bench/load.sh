#!/usr/bin/env bash
# Load benchmark: build/api against nginx answering a static 200 or 201, both
# on the same two server CPUs with a log line per request going to /dev/null,
# wrk on other CPUs. Five workloads: GET /health; POST /v1/produce with 1 and
# with 100 new items per request (bench/lua/produce.lua makes every code
# unique, so every answer must be 201; any other answer fails the benchmark);
# and two reads of a catalogue of READ_ITEMS (10^6) items, served with
# READAPI: "get", GET /v1/produce/{code} of random stored codes
# (bench/lua/get_random.lua) beside nginx's /health, and "list", the list
# page of 1000 items beside nginx sending the same bytes as a static file.
# Prints requests and items per second, MB/s of body (list), p50/p99 latency
# and the server's CPU time per request (user + system over the measured run,
# nginx's workers included) side by side for each round, and per workload the
# median throughput ratio and the median ratio of nginx's CPU per request to
# the service's.
#
# Expects a built build/api (make build). Settings through the environment:
#   DURATION (10s per run), ROUNDS (3), CONNECTIONS (64), WRK_THREADS (4),
#   SERVER_CPUS (the first two CPUs this script may use),
#   CLIENT_CPUS (the next four), API (build/api),
#   WORKLOADS (all five: "health produce1 produce100 get list"),
#   READ_ITEMS (10^6: the catalogue the two reads are served from),
#   SERVERS (the servers each round runs: "api nginx"; add api-metrics for
#   the service with its metrics listener on, api-redis for the service with
#   its catalogue in a redis-server of its own, persistence off, pinned to
#   REDIS_CPU (the CPU after the clients'); its rows add the redis-server's
#   CPU use over the measured run, in per cent of one CPU; api-journal-always,
#   api-journal-everysec and api-journal-off for the service with DATAFILE in
#   a fresh directory under JOURNAL_DIR (the scratch directory by default:
#   say which disk it is on) and that FSYNC mode; api-redis-local for the
#   service over such a redis-server with READFROM=local and READAPI, its
#   catalogue filled for the reads as api's is).
set -euo pipefail
# A failure inside $(...) fails the assignment that uses it.
shopt -s inherit_errexit

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
api="${API:-$root/build/api}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
wrk_threads="${WRK_THREADS:-4}"
rounds="${ROUNDS:-3}"
workloads="${WORKLOADS:-health produce1 produce100 get list}"
read_items="${READ_ITEMS:-1000000}"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
require_tools wrk nginx taskset curl
require_api "$api"
load_cpus 3
split_cpus 2 4
redis_cpu="${REDIS_CPU:-${cpus[6]:-${cpus[-1]}}}"
redis_pid=""

make_scratch

# The user and system CPU ticks a process and its children (nginx's
# workers) have used.
tree_ticks() {
  local pid=$1 total child
  total="$(awk '{ print $14 + $15 }' "/proc/$pid/stat")"
  for child in $(pgrep -P "$pid" || true); do
    total=$(( total + $(awk '{ print $14 + $15 }' "/proc/$child/stat") ))
  done
  echo "$total"
}

# Runs wrk on path of port, first 2 s to warm up, then measured; prints
# "req/s p50 p99 cpu_us/req", the CPU time of the server process pid (and its
# children) over the measured run per request. With items > 0 it posts that
# many new items per request, codes tagged with tag; with script set (a wrk
# script in bench/lua) it runs that script with items as its argument; a
# wrong status or a socket error fails it.
measure() {
  local port=$1 path=$2 items=$3 tag=$4 pid=$5 script_name=${6:-} out before after
  local url="http://127.0.0.1:$port$path"
  local wrk=(taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections")
  local script=()
  (( items == 0 )) || script=(-s "$root/bench/lua/produce.lua")
  [[ -z $script_name ]] || script=(-s "$root/bench/lua/$script_name")
  if ! out="$("${wrk[@]}" -d2s "${script[@]}" "$url" -- "$items" "warm-$tag")"; then
    echo "load.sh: wrong answers or socket errors from $url" >&2
    echo "$out" >&2
    return 1
  fi
  before="$(tree_ticks "$pid")"
  if ! out="$("${wrk[@]}" -d"$duration" --latency "${script[@]}" "$url" -- "$items" "$tag")" ||
     grep -q "Non-2xx" <<<"$out"; then
    echo "load.sh: wrong answers or socket errors from $url" >&2
    echo "$out" >&2
    return 1
  fi
  after="$(tree_ticks "$pid")"
  awk -v a="$before" -v b="$after" -v hz="$(getconf CLK_TCK)" '
       /requests in/ { n = $1 }
       /Requests\/sec:/ { rps = $2 }
       $1 == "50%" { p50 = $2 }
       $1 == "99%" { p99 = $2 }
       END { printf "%s %s %s %.2f\n", rps, p50, p99, (b - a) * 1e6 / hz / n }' <<<"$out"
}

# Stores read_items items, "load-1" to "load-<read_items>", in the service on
# port, 1000 to a request, and saves its first list page as page.json in the
# scratch directory for nginx to send.
fill_catalogue() {
  local port=$1 batch status
  for (( batch = 0; batch * 1000 < read_items; batch++ )); do
    status="$(awk -v first=$(( batch * 1000 + 1 )) -v last="$read_items" 'BEGIN {
        printf "["
        for (n = first; n < first + 1000 && n <= last; n++) {
          printf "%s{\"code\":\"load-%d\",\"name\":\"Bench item %d\",\"price\":{\"amount\":%d,\"currency\":\"USD\"}}",
                 (n > first ? "," : ""), n, n, n % 1000 + 1
        }
        print "]"
      }' | curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
             --data-binary @- "http://127.0.0.1:$port/v1/produce")"
    if [[ $status != 201 ]]; then
      echo "load.sh: storing the read catalogue got $status" >&2
      return 1
    fi
  done
  curl -sf -o "$scratch/page.json" "http://127.0.0.1:$port/v1/produce?limit=1000"
  # nginx's workers may run as another user.
  chmod a+rx "$scratch"
  chmod a+r "$scratch/page.json"
}

# Starts the service on port; further arguments are settings for it.
start_api() {
  local port=$1
  shift
  : >"$scratch/api.err"
  start_service "$port" "$server_cpus" "$scratch/api.err" LOGLEVEL=info "$@"
  wait_listening "$port"
}

# The service with the read routes, over the catalogue fill_catalogue stores
# (filled at its start; the time it takes is not measured).
start_api-read() {
  start_api "$1" READAPI=true
  fill_catalogue "$1"
}

# The service with its metrics listener on (scraped by nobody).
start_api-metrics() { start_api "$1" METRICSPORT="$(free_port)"; }

# The service keeping its catalogue in a journal of its own (DATAFILE) in the
# scratch directory, fresh at each start, with the FSYNC mode the name ends in.
start_journal() {
  local port=$1 mode=$2 dir
  dir="$(mktemp -d "${JOURNAL_DIR:-$scratch}/journal-$mode-XXXXXX")"
  start_api "$port" DATAFILE="$dir/produce" FSYNC="$mode"
}
start_api-journal-always() { start_journal "$1" always; }
start_api-journal-everysec() { start_journal "$1" everysec; }
start_api-journal-off() { start_journal "$1" off; }

# A redis-server of its own on a CPU of its own, with persistence off: the
# store's cost without the disk's. Sets redis_port and redis_pid.
start_redis() {
  require_tools redis-server
  start_redis_server "$redis_cpu"
}

# The service over a redis-server of its own.
start_api-redis() {
  local port=$1 redis_port
  start_redis
  start_api "$port" STOREURL="redis://127.0.0.1:$redis_port"
  # The store connects in the background: wait until the service is ready.
  wait_ready "$port"
}

# The same with READFROM=local and the read routes: reads from the copy in
# memory. The catalogue is filled as for api-read (through Redis, not
# measured), before the measured run.
start_api-redis-local() {
  local port=$1 redis_port
  start_redis
  start_api "$port" STOREURL="redis://127.0.0.1:$redis_port" READFROM=local READAPI=true
  wait_ready "$port"
  fill_catalogue "$port"
}

# The user and system CPU ticks a process has used.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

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

# Prints one row of the table.
row() { printf '%-6s %-10s %12s %12s %10s %10s %12s %s\n' "$@"; }

# The servers each round runs, in turn: the service, nginx, and with
# SERVERS="api api-metrics nginx" also the service with metrics on.
servers="${SERVERS:-api nginx}"

# Runs the rounds of one workload and prints its table and summary. With a
# fourth argument, the workload reads: the service runs as api-read (its
# catalogue filled) with that wrk script, or none ("-"), and nginx serves
# nginx_path; the items column is then the MB/s of body when body_bytes is
# given.
run_workload() {
  local title=$1 path=$2 items=$3 read_script=${4:-} nginx_path=${5:-} body_bytes=${6:-}
  local per=$(( items > 0 ? items : 1 ))
  [[ -z $read_script ]] || per=1
  local api_items=() round port result rps p50 p99 cpu server start target script m_items
  local -A rate ratios cost cost_ratios
  echo
  echo "$title"
  row round server req/s "$([[ -n $body_bytes ]] && echo body-MB/s || echo items/s)" p50 p99 cpu_us/req
  for round in $(seq "$rounds"); do
    # The servers take turns, so a change in machine load hits all alike.
    for server in $servers; do
      port="$(free_port)"
      redis_pid=""
      start=$server target=$path script="" m_items=$items
      if [[ -n $read_script ]]; then
        [[ $server == api ]] && start=api-read
        [[ $server == nginx ]] && target=$nginx_path m_items=0
        [[ $server == nginx || $read_script == - ]] || script=$read_script
      fi
      "start_$start" "$port"
      local ticks_before=0 started_at
      [[ -n $redis_pid ]] && ticks_before="$(cpu_ticks "$redis_pid")"
      started_at="$(date +%s.%N)"
      result="$(measure "$port" "$target" "$m_items" "r$round$server" "${pids[-1]}" "$script")"
      local redis_cpu_use=""
      if [[ -n $redis_pid ]]; then
        # Over warm-up and measured run alike: the load is the same.
        redis_cpu_use="$(awk -v a="$ticks_before" -v b="$(cpu_ticks "$redis_pid")" \
          -v hz="$(getconf CLK_TCK)" -v t0="$started_at" -v t1="$(date +%s.%N)" \
          'BEGIN { printf "redis-cpu %.0f%%", 100 * (b - a) / hz / (t1 - t0) }')"
        stop_last
      fi
      stop_last
      read -r rps p50 p99 cpu <<<"$result"
      rate[$server]=$rps
      cost[$server]=$cpu
      local amount
      if [[ -n $body_bytes ]]; then
        amount="$(awk -v r="$rps" -v b="$body_bytes" 'BEGIN { printf "%.0f", r * b / 1e6 }')"
      else
        amount="$(awk -v r="$rps" -v n="$per" 'BEGIN { printf "%.0f", r * n }')"
      fi
      row "$round" "$server" "$rps" "$amount" "$p50" "$p99" "$cpu" "$redis_cpu_use"
      [[ $server == api ]] && api_items+=("$amount")
    done
    for server in $servers; do
      [[ $server == nginx ]] && continue
      # Against nginx, else api, else the first of the servers.
      ratios[$server]+="$(awk -v a="${rate[$server]}" \
        -v n="${rate[nginx]:-${rate[api]:-${rate[${servers%% *}]}}}" \
        'BEGIN { printf "%.2f", a / n }') "
      # nginx's CPU per request over the server's: the throughput ratio on
      # CPUs of their own, which the machine's load moves less.
      if [[ -n ${cost[nginx]:-} ]]; then
        cost_ratios[$server]+="$(awk -v a="${cost[$server]}" -v n="${cost[nginx]}" \
          'BEGIN { printf "%.2f", n / a }') "
      fi
    done
  done
  for server in $servers; do
    [[ $server == nginx ]] && continue
    # shellcheck disable=SC2086
    echo "$server/nginx throughput per round: ${ratios[$server]}; median" \
      "$(printf '%s\n' ${ratios[$server]} | median)"
    # shellcheck disable=SC2086
    [[ -z ${cost_ratios[$server]:-} ]] ||
      echo "$server/nginx by CPU per request (nginx's over $server's) per round:" \
        "${cost_ratios[$server]}; median $(printf '%s\n' ${cost_ratios[$server]} | median)"
  done
  echo "api $([[ -n $body_bytes ]] && echo body MB/s || echo items/s) median" \
    "$(printf '%s\n' "${api_items[@]}" | median)"
}

echo "${connections} connections, ${wrk_threads} wrk threads on CPUs ${client_cpus}," \
  "servers on CPUs ${server_cpus}, ${rounds} x ${duration} each"
for workload in $workloads; do
  case $workload in
    health) run_workload "GET /health" /health 0 ;;
    produce1) run_workload "POST /v1/produce, 1 new item per request" /v1/produce 1 ;;
    produce100) run_workload "POST /v1/produce, 100 new items per request" /v1/produce 100 ;;
    get)
      run_workload "GET /v1/produce/{code}, random codes of $read_items stored (nginx: GET /health)" \
        /v1/produce/load-1 "$read_items" get_random.lua /health ;;
    list)
      # The page's size, from a catalogue filled once for the purpose.
      port="$(free_port)"
      start_api-read "$port"
      stop_last
      run_workload "GET /v1/produce?limit=1000 of $read_items stored (nginx: the same page as a file)" \
        "/v1/produce?limit=1000" 0 - /page.json "$(stat -c %s "$scratch/page.json")" ;;
    *) echo "load.sh: unknown workload $workload" >&2; exit 1 ;;
  esac
done
