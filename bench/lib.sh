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
