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

# Waits up to 10 s for something to listen on the loopback port.
wait_listening() {
  local port=$1
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "$(basename "$0"): nothing listens on port $port" >&2
  return 1
}
