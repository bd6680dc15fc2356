#!/usr/bin/env bash
# Times the installer's download stage against `curl -o` on the same archive
# from the same loopback server in the same run, and reports the throughput
# ratio and the peak memory of each.
#
#   tools/bench/download_bench.sh [SIZE_MiB] [ROUNDS]
#
# SIZE_MiB defaults to 1024 (1 GiB), ROUNDS to 3 (best round of each counts).
# Needs the dev build (it builds the two programs it uses). All files live in
# a temporary folder that is removed at the end.
set -euo pipefail

size_mib=${1:-1024}
rounds=${2:-3}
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

# Prints "<seconds> <peak KiB>" for a command, from GNU time.
measure() {
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || {
        cat "$work/stderr" >&2
        return 1
    }
    cat "$work/time"
}

best() {  # best (smallest) time and the peak memory of that round
    sort -n | head -n1
}

: >"$work/curl.runs"
: >"$work/ours.runs"
for round in $(seq "$rounds"); do
    # Alternate so that neither side always gets the warmer cache.
    measure curl -sS -o "$work/curl.out" "$url" >>"$work/curl.runs"
    cmp -s "$work/curl.out" "$archive" || { echo "curl's copy differs" >&2; exit 1; }
    rm -f "$work/curl.out"
    rm -rf "$work/cache"
    measure "$build/tools/bench/korvel-download-bench" "$url" "$work/cache" >>"$work/ours.runs"
    cmp -s "$work/cache"/Korvel-Suite-1.0.0-x64-*.zip "$archive" || { echo "our copy differs" >&2; exit 1; }
    rm -rf "$work/cache"
    echo "round $round: curl $(tail -n1 "$work/curl.runs" | cut -d' ' -f1) s, download_package $(tail -n1 "$work/ours.runs" | cut -d' ' -f1) s"
done

read -r curl_s curl_kib < <(best <"$work/curl.runs")
read -r ours_s ours_kib < <(best <"$work/ours.runs")
awk -v b="$bytes" -v cs="$curl_s" -v os="$ours_s" -v ck="$curl_kib" -v ok="$ours_kib" 'BEGIN {
    cm = b / 1048576 / cs; om = b / 1048576 / os;
    printf "\n%-18s %10s %12s %14s\n", "", "time (s)", "MiB/s", "peak RSS (MiB)";
    printf "%-18s %10.2f %12.1f %14.1f\n", "curl -o", cs, cm, ck / 1024;
    printf "%-18s %10.2f %12.1f %14.1f\n", "download_package", os, om, ok / 1024;
    printf "\nthroughput ratio (download_package / curl): %.2f\n", om / cm;
}'
