#!/usr/bin/env bash
# A page flooding the local channel server, as any page in any browser tab
# could: wrk sends channel requests with a VALUE_KIB KiB channel over
# CONNECTIONS connections for DURATION, while a probe sends one normal
# channel request every 0.2 s and times its answer. Each run starts a fresh
# server (tools/server_bench) with a fresh log folder and reports how much
# the log file grew, the server's RSS growth, the flood's answers and the
# probe's latency and answers. Three runs per round, alternating:
#
#   flood         the server as shipped;
#   no flood      the peer: the same server with only the probe;
#   flood, open   the flood with the rate limit, log budget and value cut
#                 lifted (--no-flood-limits), what the server did before.
#
# The medians over ROUNDS rounds are printed at the end.
#
#   tools/bench/flood_bench.sh        15 s per run, 2 threads, 20 connections, 8 KiB, 3 rounds
#   DURATION=30 ROUNDS=5 tools/bench/flood_bench.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

DURATION=${DURATION:-15}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-20}
VALUE_KIB=${VALUE_KIB:-8}
PRESET=${PRESET:-dev}
ROUNDS=${ROUNDS:-3}

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "flood_bench: $tool is missing" >&2; exit 1; }
done

bench_name=flood_bench
median_decimals=2
# shellcheck source=bench_server.sh
. tools/bench/bench_server.sh
probe_pid=""
cleanup() {
  stop_pid "$probe_pid"
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

value=$(head -c $((VALUE_KIB * 1024)) /dev/zero | tr '\0' 'x')

# One normal request every 0.2 s until killed: "<status> <seconds>" per line.
probe() {
  while :; do
    curl -s -o /dev/null --max-time 10 -w '%{http_code} %{time_total}\n' \
      "http://127.0.0.1:$port/?channel=probe&web_id=1" || echo "000 10"
    sleep 0.2
  done
}

# Median and maximum (ms) of the probe's times, and its answers by status.
probe_summary() {
  awk '{ print $2 * 1000 }' "$work/probe.txt" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.2f %.2f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }'
  printf ' %s' "$(awk '{ n[$1]++ } END { for (s in n) { printf "%s%s:%d", sep, s, n[s]; sep = "," } }' "$work/probe.txt")"
}

# Runs one case and appends "log_bytes rss_growth_kib probe_p50 probe_max" to
# $work/<key>.runs. `flood` is yes or no; the rest goes to the server.
run_case() {
  local key=$1 label=$2 flood=$3
  shift 3
  start_server "$@"
  local rss_before
  rss_before=$(rss_kib)
  : >"$work/probe.txt"
  probe >"$work/probe.txt" &
  probe_pid=$!
  local flood_answers="-"
  if [ "$flood" = yes ]; then
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" \
      "http://127.0.0.1:$port/?channel=$value&web_id=1" >"$work/wrk.txt"
    flood_answers="$(awk '/requests in/ { print $1 }' "$work/wrk.txt") requests, $(awk '/Non-2xx/ { n = $5 } END { print n + 0 }' "$work/wrk.txt") not 2xx"
  else
    sleep "$DURATION"
  fi
  stop_pid "$probe_pid"
  probe_pid=""
  local rss_after log_bytes summary
  rss_after=$(rss_kib)
  log_bytes=$(stat -c %s "$work/logs/korvel-installer.log")
  stop_server
  summary=$(probe_summary)
  read -r p50 pmax answers <<<"$summary"
  printf '  %-12s log %10s bytes  RSS +%6s KiB  probe p50 %7s ms max %8s ms (%s)  flood: %s\n' \
    "$label" "$log_bytes" $((rss_after - rss_before)) "$p50" "$pmax" "$answers" "$flood_answers"
  echo "$log_bytes $((rss_after - rss_before)) $p50 $pmax" >>"$work/$key.runs"
}

echo "flood: wrk $THREADS threads, $CONNECTIONS connections, ${VALUE_KIB} KiB channel values, ${DURATION} s per run, $ROUNDS rounds"
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  run_case flood "flood" yes
  run_case peer "no flood" no
  run_case open "flood, open" yes --no-flood-limits
done

echo
echo "median of $ROUNDS rounds:"
printf '  %-12s %12s %14s %14s %14s\n' run "log bytes" "RSS growth KiB" "probe p50 ms" "probe max ms"
for key in flood peer open; do
  case $key in
    flood) label="flood" ;;
    peer) label="no flood" ;;
    open) label="flood, open" ;;
  esac
  printf '  %-12s %12s %14s %14s %14s\n' "$label" "$(median $key 1)" "$(median $key 2)" \
    "$(median $key 3)" "$(median $key 4)"
done
awk -v f="$(median flood 3)" -v p="$(median peer 3)" -v fb="$(median flood 1)" -v ob="$(median open 1)" 'BEGIN {
  printf "probe latency, flood / no flood: %.2f\n", (p > 0 ? f / p : 0)
  printf "log growth, flood / flood with the limits lifted: %.4f\n", (ob > 0 ? fb / ob : 0)
}'
