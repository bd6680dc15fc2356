# shellcheck shell=bash
# Sourced by server_bench.sh and flood_bench.sh: builds the channel server's
# bench binary (tools/server_bench), keeps a temporary folder in $work and
# starts the server on a free port. The caller sets `bench_name` (for its
# messages), `median_decimals` and `PRESET`, and stops what it starts by pid
# with `stop_pid`.

cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" --target korvel_server_bench >/dev/null
bench_bin="build/$PRESET/tools/server_bench/korvel_server_bench"

work=$(mktemp -d)
server_pid=""

# stop_pid <pid>: ends it and waits for it; nothing when the pid is empty.
stop_pid() {
  if [ -n "$1" ]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}

# Starts a fresh server with a fresh log folder (extra arguments go to it)
# and sets $server_pid and $port.
start_server() {
  rm -rf "$work/logs"
  : >"$work/server.out"
  "$bench_bin" "$work/logs" 0 "$@" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$work/server.out")
    [ -n "$port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "${bench_name:?}: the server did not start" >&2
  cat "$work/server.err" >&2
  exit 1
}

stop_server() {
  stop_pid "$server_pid"
  server_pid=""
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"; }

# median <key> <column>: the median of that column of $work/<key>.runs, one
# run a line; the mean of the middle two has `median_decimals` decimals.
median() {
  local key=$1 col=$2
  awk -v c="$col" '{ print $c }' "$work/$key.runs" | sort -g |
    awk -v fmt="%.${median_decimals:?}f\n" '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf fmt, (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
