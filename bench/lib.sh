# Shell helpers shared by the benchmark scripts; sourced, not run.

# A loopback port nothing listens on, below the ephemeral range where outgoing
# connections take their ports (a port from there can be taken in between).
free_port() {
  local port
  while :; do
    port=$(( 20000 + RANDOM % 12000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# Exits with a message unless every tool named is on PATH.
require_tools() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "$(basename "$0"): $tool is not installed" >&2; exit 1; }
  done
}

# Exits with a message unless the server binary at path exists.
require_api() {
  [[ -x "$1" ]] || { echo "$(basename "$0"): $1 not found; run make build first" >&2; exit 1; }
}

# Fills the array cpus with the CPUs this process may run on; exits with a
# message when there are fewer than n.
load_cpus() {
  local n=$1
  mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ if (NF == 2) { for (i = $1; i <= $2; i++) print i } else print $1 }')
  if (( ${#cpus[@]} < n )); then
    echo "$(basename "$0"): needs at least $n CPUs, has ${#cpus[@]}" >&2
    exit 1
  fi
}

# Sets server_cpus to SERVER_CPUS or else the first n CPUs of cpus
# (load_cpus), and client_cpus to CLIENT_CPUS or else the m after them, as
# taskset's lists; client_cpus is empty when there are none after them.
# shellcheck disable=SC2034 # the caller reads them
split_cpus() {
  local n=$1 m=$2
  server_cpus="${SERVER_CPUS:-$(IFS=,; echo "${cpus[*]:0:$n}")}"
  client_cpus="${CLIENT_CPUS:-$(IFS=,; echo "${cpus[*]:$n:$m}")}"
}

# Makes the scratch folder $scratch and the empty list pids of started
# processes; on exit the processes are killed and the folder removed.
make_scratch() {
  scratch="$(mktemp -d)"
  pids=()
  trap cleanup EXIT
}

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}

# Waits up to seconds (10) for something to listen on the loopback port.
wait_listening() {
  local port=$1 seconds=${2:-10}
  for _ in $(seq $(( seconds * 20 ))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "$(basename "$0"): nothing listens on port $port" >&2
  return 1
}

# Waits up to 10 s until the service on the loopback port answers /ready
# with 200 (a store connects in the background after start-up).
wait_ready() {
  local port=$1
  for _ in $(seq 200); do
    [[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/ready")" == 200 ]] && return 0
    sleep 0.05
  done
  echo "$(basename "$0"): the service on port $port never got ready" >&2
  return 1
}

# Starts the server binary $api in the scratch folder, listening on port,
# pinned to the CPU list cpus (none: not pinned), with an environment of
# PATH, APIPORT, ENV=bench and the NAME=value settings that follow; its
# standard output is dropped and its standard error appended to the file
# stderr. Sets api_pid and adds it to pids; the caller waits for it.
# shellcheck disable=SC2154 # api is the caller's
start_service() {
  local port=$1 cpu_list=$2 stderr=$3 pin=()
  shift 3
  [[ -z $cpu_list ]] || pin=(taskset -c "$cpu_list")
  (cd "$scratch" && exec env -i PATH="$PATH" APIPORT="$port" ENV=bench "$@" \
    "${pin[@]}" "$api" >/dev/null 2>>"$stderr") &
  api_pid=$!
  pids+=("$api_pid")
}

# Starts a redis-server with persistence off on a free loopback port, pinned
# to the CPU list cpus (none: not pinned), its log in $scratch/redis.log.
# Sets redis_port and redis_pid, adds it to pids and waits until it listens.
start_redis_server() {
  local cpu_list=$1 pin=()
  [[ -z $cpu_list ]] || pin=(taskset -c "$cpu_list")
  redis_port="$(free_port)"
  "${pin[@]}" redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
    --dir "$scratch" --daemonize no --logfile "$scratch/redis.log" &
  redis_pid=$!
  pids+=("$redis_pid")
  wait_listening "$redis_port"
}
