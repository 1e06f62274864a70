#!/usr/bin/env bash
# Soak test, not run in CI: starts build/api and puts a mixed load on it for
# DURATION seconds with bench/soak/soak_client (probes, new items, re-posts of
# acknowledged codes, malformed bodies; then only the last three, so RSS must
# stay flat; two slowloris clients that must be cut at the 60 s read timeout).
# Afterwards every acknowledged code is re-posted and must be refused, and the
# server must shut down on SIGTERM with status 0.
#
#   bench/soak.sh [DURATION]      DURATION in seconds, default 600
#
# Settings through the environment: CLIENTS (8), MAX_ITEMS (300000),
# BUILD (build), API ($BUILD/api).
set -euo pipefail
shopt -s inherit_errexit

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
duration="${1:-600}"
build="$(realpath "${BUILD:-$root/build}")"
api="$(realpath "${API:-$build/api}")"
clients="${CLIENTS:-8}"
max_items="${MAX_ITEMS:-300000}"

[[ -x "$api" ]] || { echo "soak.sh: $api not found; run make build first" >&2; exit 1; }
cmake --build "$build" --target soak_client >/dev/null
client="$build/bench/soak/soak_client"

scratch="$(mktemp -d)"
api_pid=""
cleanup() {
  [[ -n $api_pid ]] && kill "$api_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

port="$(free_port)"
# The request log goes to /dev/null; standard error is kept without the
# per-request "request failed" lines that duplicates and malformed bodies
# cause by design.
(cd "$scratch" && exec env -i PATH="$PATH" APIPORT="$port" LOGLEVEL=error ENV=soak \
  "$api" >/dev/null 2> >(grep --line-buffered -v 'msg="request failed: ' >"$scratch/api.err")) &
api_pid=$!
listening=0
for _ in $(seq 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then listening=1; break; fi
  sleep 0.05
done
(( listening )) || { echo "soak.sh: the server does not listen on $port" >&2; cat "$scratch/api.err" >&2; exit 1; }

echo "soak: $duration s against $api (pid $api_pid, port $port), $clients clients"
status=0
"$client" "$port" "$api_pid" "$duration" "$clients" "$max_items" || status=1

kill -TERM "$api_pid"
if wait "$api_pid"; then
  echo "soak: server exited 0 after SIGTERM"
else
  echo "soak: server exited with status $? after SIGTERM" >&2
  status=1
fi
api_pid=""
# Anything the server said besides the expected lines is shown.
sleep 0.2
grep -v -e 'starting server' "$scratch/api.err" >&2 || true
exit "$status"
