#!/usr/bin/env bash
# A page flooding the local channel server, as any page in any browser tab
# could: wrk sends channel requests with a VALUE_KIB KiB channel over
# CONNECTIONS connections for DURATION, with the Origin of the flooding page,
# while a probe, the vendor's page from a second origin, sends one normal
# channel request every 0.2 s and times its answer. Each run starts a fresh
# server (tools/server_bench) with a fresh log folder and reports how much
# the log file grew, the server's RSS growth, the flood's answers, and the
# probe's answers (how many were 200, how many of those within 1 s) and
# latency. Four runs per round, alternating:
#
#   flood         the server as shipped, the flood from one origin;
#   no flood      the peer: the same server with only the probe;
#   flood, none   the flood without an Origin (a program, not a page);
#   flood, open   the flood with the rate limit, log budget and value cut
#                 lifted (--no-flood-limits), what the server did before.
#
# The medians over ROUNDS rounds are printed at the end, with the probe's
# latency during each flood against no flood. The script fails when a probe
# was not answered 200 during a flood the limits hold back.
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

FLOOD_ORIGIN=https://flood.example
PROBE_ORIGIN=https://vendor.example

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

# One normal request from the second origin every 0.2 s while
# $work/probing exists: "<status> <seconds>" per line. It is stopped by
# removing that file rather than killed, so that no request is cut short
# and none outlives the loop to meet the server already stopped.
probe() {
  while [ -e "$work/probing" ]; do
    curl -s -o /dev/null --max-time 10 -H "Origin: $PROBE_ORIGIN" \
      -w '%{http_code} %{time_total}\n' \
      "http://127.0.0.1:$port/?channel=probe&web_id=1" || echo "000 10"
    sleep 0.2
  done
}

# "<p50 ms> <max ms> <200s> <200s within 1 s> <probes> <statuses>" of the
# probe's answers.
probe_summary() {
  awk '{ print $2 * 1000 }' "$work/probe.txt" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.2f %.2f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }'
  awk '$1 == 200 { ok++; if ($2 <= 1) fast++ } END { printf " %d %d %d", ok, fast, NR }' "$work/probe.txt"
  printf ' %s' "$(awk '{ n[$1]++ } END { for (s in n) { printf "%s%s:%d", sep, s, n[s]; sep = "," } }' "$work/probe.txt")"
}

# Runs one case and appends "log_bytes rss_growth_kib probe_p50 probe_max
# probe_200 probe_200_within_1s probes" to $work/<key>.runs. `flood` is
# origin (the flood sends FLOOD_ORIGIN), none (no Origin) or no; the rest
# goes to the server.
run_case() {
  local key=$1 label=$2 flood=$3
  shift 3
  start_server "$@"
  local rss_before
  rss_before=$(rss_kib)
  : >"$work/probe.txt"
  : >"$work/probing"
  probe >"$work/probe.txt" &
  probe_pid=$!
  local flood_answers="-"
  if [ "$flood" != no ]; then
    local origin=()
    [ "$flood" = origin ] && origin=(-H "Origin: $FLOOD_ORIGIN")
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" "${origin[@]}" \
      "http://127.0.0.1:$port/?channel=$value&web_id=1" >"$work/wrk.txt"
    flood_answers="$(awk '/requests in/ { print $1 }' "$work/wrk.txt") requests, $(awk '/Non-2xx/ { n = $5 } END { print n + 0 }' "$work/wrk.txt") not 2xx"
  else
    sleep "$DURATION"
  fi
  rm -f "$work/probing"
  wait "$probe_pid"
  probe_pid=""
  local rss_after log_bytes summary
  rss_after=$(rss_kib)
  log_bytes=$(stat -c %s "$work/logs/korvel-installer.log")
  stop_server
  summary=$(probe_summary)
  read -r p50 pmax ok fast probes answers <<<"$summary"
  printf '  %-12s log %10s bytes  RSS +%6s KiB  probe p50 %7s ms max %8s ms, 200: %s of %s (%s within 1 s; %s)  flood: %s\n' \
    "$label" "$log_bytes" $((rss_after - rss_before)) "$p50" "$pmax" "$ok" "$probes" "$fast" \
    "$answers" "$flood_answers"
  echo "$log_bytes $((rss_after - rss_before)) $p50 $pmax $ok $fast $probes" >>"$work/$key.runs"
}

keys=(flood peer none open)
label_of() {
  case $1 in
    flood) echo "flood" ;;
    peer) echo "no flood" ;;
    none) echo "flood, none" ;;
    open) echo "flood, open" ;;
  esac
}

echo "flood: wrk $THREADS threads, $CONNECTIONS connections, ${VALUE_KIB} KiB channel values, ${DURATION} s per run, $ROUNDS rounds"
echo "flood from Origin $FLOOD_ORIGIN (or none), probe from Origin $PROBE_ORIGIN"
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  run_case flood "$(label_of flood)" origin
  run_case peer "$(label_of peer)" no
  run_case none "$(label_of none)" none
  run_case open "$(label_of open)" origin --no-flood-limits
done

echo
echo "median of $ROUNDS rounds:"
printf '  %-12s %12s %14s %13s %13s %10s\n' run "log bytes" "RSS growth KiB" "probe p50 ms" "probe max ms" "probe 200"
for key in "${keys[@]}"; do
  printf '  %-12s %12s %14s %13s %13s %9s%%\n' "$(label_of "$key")" "$(median "$key" 1)" \
    "$(median "$key" 2)" "$(median "$key" 3)" "$(median "$key" 4)" \
    "$(awk '{ ok += $5; n += $7 } END { printf "%.1f", n ? 100 * ok / n : 0 }' "$work/$key.runs")"
done
awk -v f="$(median flood 3)" -v n="$(median none 3)" -v p="$(median peer 3)" \
  -v fb="$(median flood 1)" -v ob="$(median open 1)" 'BEGIN {
  printf "probe latency (p50), flood from one origin / no flood: %.2f\n", (p > 0 ? f / p : 0)
  printf "probe latency (p50), flood without an Origin / no flood: %.2f\n", (p > 0 ? n / p : 0)
  printf "log growth, flood / flood with the limits lifted: %.4f\n", (ob > 0 ? fb / ob : 0)
}'
# During the floods the limits hold back, every probe is to be answered 200.
cat "$work/flood.runs" "$work/none.runs" |
  awk '{ ok += $5; fast += $6; n += $7 } END {
    printf "probes from the second origin during the floods: %d, answered 200: %d, within 1 s: %d\n", n, ok, fast
    exit (ok == n ? 0 : 1)
  }'
