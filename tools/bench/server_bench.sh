#!/usr/bin/env bash
# Load on the local channel server over loopback with wrk: requests per
# second, latency percentiles, errors and the server's memory before and
# after. The same server's 404 answer (no handler, no log records, no event)
# is measured in the same run as the peer, so the ratio shows what the
# channel handler itself costs on this machine.
#
#   tools/bench/server_bench.sh            10 s per run, 2 threads, 50 connections
#   DURATION=30s CONNECTIONS=100 tools/bench/server_bench.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-50}
PRESET=${PRESET:-dev}

command -v wrk >/dev/null || { echo "server_bench: wrk is missing (scripts/setup.sh installs it)" >&2; exit 1; }

cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" --target korvel_server_bench >/dev/null
bench_bin="build/$PRESET/tools/server_bench/korvel_server_bench"

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bench_bin" "$work/logs" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!

port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "server_bench: the server did not start" >&2
  cat "$work/server.err" >&2
  exit 1
fi

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"; }

# Prints one summary line per run and leaves the request rate in $rate and
# the error count in $errors. `expected` is the status every answer must have.
run_wrk() {
  local key=$1 label=$2 path=$3 expected=$4
  local out="$work/wrk-$key.txt"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$port$path" >"$out"
  rate=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  local total socket_errors non_2xx
  total=$(awk '/requests in/ { print $1 }' "$out")
  socket_errors=$(awk '/Socket errors:/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' "$out")
  non_2xx=$(awk '/Non-2xx or 3xx responses:/ { print $5 }' "$out")
  socket_errors=${socket_errors:-0}
  non_2xx=${non_2xx:-0}
  if [ "$expected" = 200 ]; then
    errors=$((socket_errors + non_2xx))
  else
    # Every 404 counts as non-2xx; anything short of all of them is an error.
    errors=$((socket_errors + total - non_2xx))
  fi
  local p50 p75 p90 p99
  p50=$(awk '$1 == "50%" { print $2 }' "$out")
  p75=$(awk '$1 == "75%" { print $2 }' "$out")
  p90=$(awk '$1 == "90%" { print $2 }' "$out")
  p99=$(awk '$1 == "99%" { print $2 }' "$out")
  printf '%-26s %10s req/s  latency p50 %-8s p75 %-8s p90 %-8s p99 %-8s  requests %s  errors %s\n' \
    "$label" "$rate" "$p50" "$p75" "$p90" "$p99" "$total" "$errors"
}

echo "channel server on 127.0.0.1:$port; wrk $THREADS threads, $CONNECTIONS connections, $DURATION per run"
rss_before=$(rss_kib)

run_wrk channel "GET /?channel=..&web_id=.." "/?channel=bench&web_id=42" 200
channel_rate=$rate
channel_errors=$errors
run_wrk peer "GET /missing (peer, 404)" "/missing" 404
peer_rate=$rate
peer_errors=$errors

rss_after=$(rss_kib)
echo "memory (RSS): ${rss_before} KiB before, ${rss_after} KiB after"
awk -v a="$channel_rate" -v b="$peer_rate" 'BEGIN { printf "channel requests / 404 answers: %.2f\n", a / b }'

if [ "$channel_errors" -ne 0 ] || [ "$peer_errors" -ne 0 ]; then
  echo "server_bench: FAILED, errors during the runs" >&2
  exit 1
fi
