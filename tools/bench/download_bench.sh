#!/usr/bin/env bash
# Times the installer's download stage against `curl -o` on the same archive
# from the same loopback server, in alternating rounds of the same run, and
# reports the median wall and CPU time of each, their ratios, and how far the
# stage raises its process's peak memory.
#
#   tools/bench/download_bench.sh [SIZE_MiB] [ROUNDS]
#
# SIZE_MiB defaults to 1024 (1 GiB), ROUNDS to 5 (at least 5 are run). Needs
# the dev build (it builds the two programs it uses) and GNU time. All files
# live in a temporary folder that is removed at the end.
set -euo pipefail

size_mib=${1:-1024}
rounds=${2:-5}
if ((rounds < 5)); then rounds=5; fi
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/dev"

cmake --preset dev -S "$root" >/dev/null
cmake --build "$build" --target korvel-fixture-server korvel-download-bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-bench.XXXXXX")
server_pid=""
cleanup() {
    if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/serve"
archive="$work/serve/Korvel-Suite-bench-x64.zip"
echo "Making a ${size_mib} MiB archive..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$archive"
bytes=$(stat -c %s "$archive")

"$build/tools/fixture_server/korvel-fixture-server" --dir "$work/serve" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
url="http://127.0.0.1:$port/Korvel-Suite-bench-x64.zip"
echo "Serving $bytes bytes at $url"

# Appends "<wall s> <cpu s>" of a command (CPU = user + system, children
# included) to the file named first, from GNU time; the command's standard
# output goes to $work/out.
measure() {
    local runs=$1
    shift
    # The previous round's gigabyte of freshly written (and deleted) pages
    # slows whatever runs next; both sides start from a settled system.
    sync
    sleep 1
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >"$work/out" 2>"$work/stderr" || {
        cat "$work/stderr" >&2
        return 1
    }
    awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$work/time" >>"$runs"
}

run_curl() {
    measure "$work/curl.runs" curl -sS -o "$work/curl.out" "$url"
    cmp -s "$work/curl.out" "$archive" || { echo "curl's copy differs" >&2; exit 1; }
    rm -f "$work/curl.out"
}

run_stage() {
    rm -rf "$work/cache"
    measure "$work/stage.runs" "$build/tools/bench/korvel-download-bench" "$url" "$work/cache"
    cmp -s "$work/cache"/Korvel-Suite-1.0.0-x64-*.zip "$archive" || { echo "our copy differs" >&2; exit 1; }
    sed -n 's/^peak memory growth \([0-9]*\) KiB$/\1/p' "$work/out" >>"$work/growth.runs"
    rm -rf "$work/cache"
}

median() {  # of column $1 of the file $2
    cut -d' ' -f"$1" "$2" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

: >"$work/curl.runs"
: >"$work/stage.runs"
: >"$work/growth.runs"
for round in $(seq "$rounds"); do
    # Alternate which side goes first so neither always finds the warmer cache.
    if ((round % 2)); then run_curl; run_stage; else run_stage; run_curl; fi
    read -r cw cc < <(tail -n1 "$work/curl.runs")
    read -r sw sc < <(tail -n1 "$work/stage.runs")
    echo "round $round: curl ${cw} s wall ${cc} s CPU, download_package ${sw} s wall ${sc} s CPU, peak memory +$(tail -n1 "$work/growth.runs") KiB"
done

curl_wall=$(median 1 "$work/curl.runs")
curl_cpu=$(median 2 "$work/curl.runs")
stage_wall=$(median 1 "$work/stage.runs")
stage_cpu=$(median 2 "$work/stage.runs")
growth_median=$(median 1 "$work/growth.runs")
growth_max=$(sort -n "$work/growth.runs" | tail -n1)
awk -v b="$bytes" -v r="$rounds" -v cw="$curl_wall" -v cc="$curl_cpu" -v sw="$stage_wall" \
    -v sc="$stage_cpu" -v gm="$growth_median" -v gx="$growth_max" 'BEGIN {
    printf "\nmedians of %d rounds, %.0f MiB\n", r, b / 1048576;
    printf "%-18s %10s %10s %12s\n", "", "wall (s)", "CPU (s)", "MiB/s";
    printf "%-18s %10.2f %10.2f %12.1f\n", "curl -o", cw, cc, b / 1048576 / cw;
    printf "%-18s %10.2f %10.2f %12.1f\n", "download_package", sw, sc, b / 1048576 / sw;
    printf "\nwall ratio (download_package / curl): %.2f\n", sw / cw;
    printf "CPU ratio (download_package / curl):  %.2f\n", (cc > 0) ? sc / cc : 0;
    printf "peak memory growth of the stage: median %.1f MiB, largest %.1f MiB\n", gm / 1024, gx / 1024;
}'
