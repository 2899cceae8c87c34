# shellcheck shell=bash
# Discovery server benchmark, sourced by bench/run (which provides build).
# Usage: bench/run discovery [N [HEARTBEAT_SECONDS [RELAY_MIB]]]
#   N                  simulated devices (default 10000)
#   HEARTBEAT_SECONDS  the measured heartbeat window, a multiple of 10 (30)
#   RELAY_MIB          payload pushed through one relay session (512)
# A quick run: bench/run discovery 1000 10 64.
#
# One tessary-discovery runs on 127.0.0.1 with a fresh data directory; the
# program tessary-bench-discovery (bench/discovery_bench.cc, which explains
# the phases and figures) plays every device against it.
#
# Presence is pairing-based by default, so each device sees only itself:
# with --open-presence every registration is announced to every device online,
# N²/2 messages (50 million for 10,000 devices), which measures the fan-out
# rather than what a device costs. BENCH_OPEN_PRESENCE=1 runs with it, for a
# smaller N. The relay pair is paired through the PIN endpoints unless
# presence is open.
#
# Environment: BENCH_DISCOVERY_SERVER (a tessary-discovery binary to use
# instead of building one), BENCH_OPEN_PRESENCE=1, BENCH_JOBS (build
# parallelism, default 2), BENCH_KEEP=1 (keep the work directory with the
# server's log).

discovery_work=
discovery_pid=

discovery_cleanup() {
  if [ -n "$discovery_pid" ]; then
    kill -TERM "$discovery_pid" 2>/dev/null || true
    local i
    for ((i = 0; i < 100; i++)); do kill -0 "$discovery_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$discovery_pid" 2>/dev/null; then
      echo "bench: tessary-discovery ignored SIGTERM for 10 s, killing it" >&2
      kill -KILL "$discovery_pid" 2>/dev/null || true
    fi
    local rc=0
    wait "$discovery_pid" 2>/dev/null || rc=$?
    [ "$rc" -eq 0 ] || echo "bench: tessary-discovery exited with status $rc after SIGTERM" >&2
    discovery_pid=
  fi
  if [ -n "$discovery_work" ]; then
    if [ "${BENCH_KEEP:-0}" = 1 ]; then
      echo "bench: kept $discovery_work" >&2
    else
      rm -rf "$discovery_work"
    fi
    discovery_work=
  fi
}

discovery_bench() {
  local devices=${1:-10000} heartbeat=${2:-30} relay_mib=${3:-512}
  local jobs=${BENCH_JOBS:-2} server=${BENCH_DISCOVERY_SERVER:-}
  if [ -n "$server" ]; then
    BENCH_JOBS=$jobs build tessary-bench-discovery
  else
    BENCH_JOBS=$jobs build tessary-discovery tessary-bench-discovery
    server=$(find build/release -name tessary-discovery -type f -perm -u+x | head -1)
    [ -n "$server" ] || { echo "bench: no tessary-discovery binary under build/release" >&2; return 1; }
  fi
  local bin=build/release/bench/tessary-bench-discovery

  # Every device is a socket on both sides: each process needs N of them.
  ulimit -n "$(ulimit -Hn)"
  local limit; limit=$(ulimit -n)
  if [ "$limit" != unlimited ] && [ "$limit" -lt $((devices + 64)) ]; then
    echo "bench: open-file limit $limit is too low for $devices devices" >&2
    return 1
  fi

  local presence=()
  [ "${BENCH_OPEN_PRESENCE:-0}" = 1 ] && presence=(--open-presence)
  local max_conns=$((devices + 16))
  [ "$max_conns" -ge 20000 ] || max_conns=20000

  discovery_work=$(mktemp -d /tmp/tessary-bench-discovery.XXXXXX)
  trap discovery_cleanup EXIT
  trap 'exit 130' INT TERM
  mkdir "$discovery_work/data"
  "$server" --listen 127.0.0.1:0 --data "$discovery_work/data" "${presence[@]}" \
    --max-conns-per-ip $((devices + 16)) --max-connections "$max_conns" --log-level warn \
    2>"$discovery_work/server.log" &
  discovery_pid=$!

  local port='' i
  for ((i = 0; i < 300; i++)); do
    port=$(sed -n 's/^Listening on .*:\([0-9][0-9]*\)$/\1/p' "$discovery_work/server.log" | head -1)
    [ -n "$port" ] && break
    kill -0 "$discovery_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "bench: tessary-discovery did not report its port; its log:" >&2
    tail -20 "$discovery_work/server.log" >&2
    return 1
  fi

  local rc=0
  "$bin" --port "$port" --server-pid "$discovery_pid" --devices "$devices" \
    --heartbeat-seconds "$heartbeat" --relay-mib "$relay_mib" "${presence[@]}" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "bench: the discovery benchmark failed (status $rc); the server's log ends:" >&2
    tail -20 "$discovery_work/server.log" >&2
  fi
  discovery_cleanup
  return "$rc"
}
