#!/usr/bin/env bash
# Load on the local channel server over loopback with wrk: requests per
# second, latency percentiles, errors and the server's memory before and
# after. The same server's 404 answer (no handler, no log records, no event)
# is measured in the same run as the peer, so the ratio shows what the
# channel handler itself costs on this machine. A third run repeats the
# channel requests while tools/bench/idle_holder.py keeps IDLE connections
# (300) open that each sent half a request line, the way a hostile local
# program would try to lock the server; its ratio to the plain channel run
# shows what that costs. The three runs alternate for ROUNDS rounds and the
# medians are reported.
#
#   tools/bench/server_bench.sh            10 s per run, 2 threads, 50 connections, 3 rounds
#   DURATION=30s CONNECTIONS=100 ROUNDS=5 IDLE=300 tools/bench/server_bench.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-50}
PRESET=${PRESET:-dev}
ROUNDS=${ROUNDS:-3}
IDLE=${IDLE:-300}

command -v wrk >/dev/null || { echo "server_bench: wrk is missing (scripts/setup.sh installs it)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "server_bench: python3 is missing" >&2; exit 1; }

bench_name=server_bench
median_decimals=3
# shellcheck source=bench_server.sh
. tools/bench/bench_server.sh
holder_pid=""
cleanup() {
  stop_pid "$holder_pid"
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The rate limit would answer nearly all of wrk's requests with 429: this
# measures the handler, so the flood limits are lifted (flood_bench.sh
# measures them).
start_server --no-flood-limits

# wrk's latency (e.g. 812.00us, 1.79ms, 1.02s) in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n
  }'
}

# Runs wrk once, prints one line and appends "rate p50 p75 p90 p99 max errors"
# (latencies in ms) to $work/<key>.runs. `expected` is the status every
# answer must have.
run_wrk() {
  local key=$1 label=$2 path=$3 expected=$4
  local out="$work/wrk-$key.txt"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$port$path" >"$out"
  local rate total socket_errors non_2xx errors
  rate=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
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
  local p50 p75 p90 p99 max
  p50=$(awk '$1 == "50%" { print $2 }' "$out")
  p75=$(awk '$1 == "75%" { print $2 }' "$out")
  p90=$(awk '$1 == "90%" { print $2 }' "$out")
  p99=$(awk '$1 == "99%" { print $2 }' "$out")
  max=$(awk '$1 == "Latency" { print $4; exit }' "$out")
  printf '  %-34s %10s req/s  p50 %-8s p75 %-8s p90 %-8s p99 %-8s max %-8s requests %s  errors %s\n' \
    "$label" "$rate" "$p50" "$p75" "$p90" "$p99" "$max" "$total" "$errors"
  echo "$rate $(to_ms "$p50") $(to_ms "$p75") $(to_ms "$p90") $(to_ms "$p99") $(to_ms "$max") $errors" \
    >>"$work/$key.runs"
}

# Total of the error column over all rounds of <key>.
errors_of() {
  awk '{ n += $7 } END { print n + 0 }' "$work/$1.runs"
}

start_holder() {
  python3 tools/bench/idle_holder.py "$port" "$IDLE" >"$work/holder.out" 2>"$work/holder.err" &
  holder_pid=$!
  for _ in $(seq 1 200); do
    grep -q '^holding' "$work/holder.out" && return 0
    kill -0 "$holder_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "server_bench: the idle holder did not start" >&2
  cat "$work/holder.err" >&2
  exit 1
}

stop_holder() {
  stop_pid "$holder_pid"
  holder_pid=""
  echo "  idle holder: $(tail -n 1 "$work/holder.out") (of $IDLE)"
}

echo "channel server on 127.0.0.1:$port; wrk $THREADS threads, $CONNECTIONS connections, $DURATION per run, $ROUNDS rounds"
rss_before=$(rss_kib)

for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  run_wrk channel "GET /?channel=..&web_id=.." "/?channel=bench&web_id=42" 200
  run_wrk peer "GET /missing (peer, 404)" "/missing" 404
  start_holder
  run_wrk idle "GET /?channel=.. ($IDLE idle held)" "/?channel=bench&web_id=42" 200
  stop_holder
done

rss_after=$(rss_kib)

echo
echo "median of $ROUNDS rounds (latency in ms):"
printf '  %-34s %10s  %8s %8s %8s %8s %8s  %s\n' run req/s p50 p75 p90 p99 max errors
for key in channel peer idle; do
  case $key in
    channel) label="channel" ;;
    peer) label="404 (peer)" ;;
    idle) label="channel, $IDLE idle held" ;;
  esac
  printf '  %-34s %10.0f  %8s %8s %8s %8s %8s  %s\n' "$label" "$(median $key 1)" "$(median $key 2)" \
    "$(median $key 3)" "$(median $key 4)" "$(median $key 5)" "$(median $key 6)" "$(errors_of $key)"
done
echo "memory (RSS): ${rss_before} KiB before, ${rss_after} KiB after"
awk -v a="$(median channel 1)" -v b="$(median peer 1)" -v c="$(median idle 1)" 'BEGIN {
  printf "channel requests / 404 answers: %.2f\n", a / b
  printf "channel requests with idle connections held / without: %.2f\n", c / a
  printf "channel requests >= 20000 req/s: %s\n", (a >= 20000 ? "yes" : "NO (see the load on this machine)")
}'

if [ "$(errors_of channel)" -ne 0 ] || [ "$(errors_of peer)" -ne 0 ] || [ "$(errors_of idle)" -ne 0 ]; then
  echo "server_bench: FAILED, errors during the runs" >&2
  exit 1
fi
