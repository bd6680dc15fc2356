#!/usr/bin/env bash
# The demo: the installer built by `make build` (build/dev) installs the
# Korvel Suite from a package server on this machine, the way a user on a
# fresh Mac would see it.
#
# - Builds the demo archives ("Korvel Suite.app", x64 and arm64) into
#   build/demo/packages (tools/demo/make_demo_package.sh).
# - Starts korvel-fixture-server on the dev preset's package server port
#   (127.0.0.1:18080) with tools/demo/latestVersion.json, throttled so the
#   progress can be watched.
# - Runs the installer with a fresh HOME (printed) whose download cache is
#   build/demo/cache, kept across runs: a second run reuses the archive.
#   tools/demo/bin is first on PATH: stand-ins for the macOS programs
#   `defaults`, `open` (records the launch), `ioreg` and `uname`.
# - With a display (DISPLAY set) the window opens there. Without one a
#   private Xvfb is used and screenshots of the run (start, download, end)
#   are saved to a folder it prints.
# - Prints the outcome: exit status, the installed bundle, the launch, the
#   cache and the installer's log.
#
# Environment: KORVEL_DEMO_RATE (bytes per second, default 1 MiB/s),
# KORVEL_DEMO_PADDING_KIB (archive filler, default 6144), KORVEL_DEMO_LANGUAGES
# (what `defaults` reports; from LANG when unset), KORVEL_BUILD_DIR,
# KORVEL_DEMO_DIR.
#
# A network outage in the middle of the download: KORVEL_DEMO_OUTAGE_AFTER
# (bytes) makes the package server drop every connection and refuse new ones
# once it has served that many, for KORVEL_DEMO_OUTAGE_FOR seconds (unset:
# until `kill -USR2 <server pid>`). `kill -USR1 <server pid>` takes it down
# at any moment. Its "down" and "up" lines go to .package-server.err in HOME.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

build="${KORVEL_BUILD_DIR:-build/dev}"
demo="${KORVEL_DEMO_DIR:-build/demo}"
mkdir -p "$demo"
build="$(cd "$build" 2>/dev/null && pwd)" || { echo "run: $build is missing; run 'make build' first" >&2; exit 1; }
demo="$(cd "$demo" && pwd)"
bin="$build/KorvelInstaller"
server_bin="$build/tools/fixture_server/korvel-fixture-server"
closer="$build/tools/x11_close/korvel-x11-close"
for f in "$bin" "$server_bin" "$closer"; do
  [ -x "$f" ] || { echo "run: $f is missing; run 'make build' first" >&2; exit 1; }
done

setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
identifier="$(setting KORVEL_BUNDLE_IDENTIFIER)"
server_url="$(setting KORVEL_PACKAGE_SERVER_URL)"
apps_setting="$(setting KORVEL_APPLICATIONS_DIR)"
port="${server_url##*:}"
case "$server_url" in
  http://127.0.0.1:*) ;;
  *) echo "run: the build talks to $server_url; the demo needs a build whose package server is http://127.0.0.1:<port> (the dev preset)" >&2; exit 1 ;;
esac

rate="${KORVEL_DEMO_RATE:-1048576}"
padding_kib="${KORVEL_DEMO_PADDING_KIB:-6144}"

# --- processes we start, stopped by pid whatever happens ----------------------
server_pid=""
xvfb_pid=""
app_pid=""
stop_pid() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}
# shellcheck disable=SC2317  # reached through the EXIT trap
cleanup() {
  stop_pid "$app_pid"
  stop_pid "$server_pid"
  stop_pid "$xvfb_pid"
}
trap cleanup EXIT

# --- the package -------------------------------------------------------------
tools/demo/make_demo_package.sh "$demo/packages" "$padding_kib"
case "$(tools/demo/bin/uname -m)" in
  arm64) arch=arm64 ;;
  *) arch=x64 ;;
esac
archive_size="$(stat -c %s "$demo/packages/Korvel-Suite-3.2.1-macos-$arch.zip")"

# --- a fresh HOME with the kept cache ------------------------------------------
home="$(mktemp -d "${TMPDIR:-/tmp}/korvel-demo-home.XXXXXX")"
mkdir -p "$demo/cache" "$home/Library/Caches"
ln -s "$demo/cache" "$home/Library/Caches/Korvel-Downloader"
log="$home/Library/Logs/$identifier/korvel-installer.log"
open_log="$home/open-calls.log"
apps_dir="${apps_setting/#\~/$home}"
echo "run: HOME=$home (fresh)"
echo "run: download cache $demo/cache (kept between runs; 'rm -r $demo/cache' starts over)"
if compgen -G "$demo/cache/Korvel-Suite-*.zip" >/dev/null; then
  echo "run: the cache already holds an archive from an earlier run"
fi

# --- the package server ----------------------------------------------------------
server_out="$home/.package-server.out"
outage=()
outage_seconds=0
if [ -n "${KORVEL_DEMO_OUTAGE_AFTER:-}" ]; then
  outage=(--outage-after "$KORVEL_DEMO_OUTAGE_AFTER")
  if [ -n "${KORVEL_DEMO_OUTAGE_FOR:-}" ]; then
    outage+=(--outage-for "$KORVEL_DEMO_OUTAGE_FOR")
    outage_seconds="${KORVEL_DEMO_OUTAGE_FOR%%.*}"
    outage_seconds="${outage_seconds:-0}"
  fi
fi
"$server_bin" --port "$port" --dir "$demo/packages" \
  --version-document tools/demo/latestVersion.json --rate "$rate" "${outage[@]}" \
  >"$server_out" 2>"$home/.package-server.err" &
server_pid=$!
for _ in $(seq 1 100); do
  [ -s "$server_out" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if ! [ -s "$server_out" ]; then
  echo "run: the package server could not listen on 127.0.0.1:$port; is the port taken?" >&2
  cat "$home/.package-server.err" >&2
  echo "run: (the dev build expects its package server on that port; stop what uses it: ss -ltnp 'sport = :$port')" >&2
  exit 1
fi
echo "run: package server on $server_url serving $archive_size-byte archives at $rate bytes/s (pid $server_pid)"
echo "run: 'kill -USR1 $server_pid' takes it down (connections dropped and refused), 'kill -USR2 $server_pid' brings it back"
if [ ${#outage[@]} -gt 0 ]; then
  if [ -n "${KORVEL_DEMO_OUTAGE_FOR:-}" ]; then
    echo "run: it goes down after $KORVEL_DEMO_OUTAGE_AFTER bytes served, for $KORVEL_DEMO_OUTAGE_FOR s"
  else
    echo "run: it goes down after $KORVEL_DEMO_OUTAGE_AFTER bytes served, until USR2"
  fi
fi
# How long (in tenths of a second) to wait for the middle and the end of the
# run: two minutes, and as long again as the outage asked for.
waits=$((1200 + 10 * outage_seconds))

export HOME="$home"
export PATH="$root/tools/demo/bin:$PATH"
export KORVEL_DEMO_OPEN_LOG="$open_log"
if [ -z "${KORVEL_DEMO_LANGUAGES:-}" ]; then
  case "${LC_ALL:-${LANG:-}}" in
    zh*) KORVEL_DEMO_LANGUAGES="zh-Hans-CN en-US" ;;
    *) KORVEL_DEMO_LANGUAGES="en-US" ;;
  esac
fi
export KORVEL_DEMO_LANGUAGES
# No accessibility bus in a bare session; GTK would wait for it.
export NO_AT_BRIDGE=1

log_has() { grep -qF -- "$1" "$log" 2>/dev/null; }
running() { kill -0 "$app_pid" 2>/dev/null; }
# The run is over for the window once it succeeded or reported a failure.
run_settled() {
  log_has "Installation completed successfully" ||
    grep -q '\]\[ERROR\]\[korvel_downloader_lib\]' "$log" 2>/dev/null || ! running
}

status=0
if [ -n "${DISPLAY:-}" ]; then
  echo "run: opening the installer on $DISPLAY; it ends by itself after the install (or close it)"
  "$bin" || status=$?
else
  # Xvfb picks a free display number itself and writes it to fd 3.
  displayfile="$home/.xvfb-display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$displayfile" 2>"$home/.xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 1 300); do
    [ -s "$displayfile" ] && break
    sleep 0.1
  done
  [ -s "$displayfile" ] || { echo "run: Xvfb did not start" >&2; exit 1; }
  DISPLAY=":$(head -n1 "$displayfile")"
  export DISPLAY
  shots="$demo/screenshots/$(date +%Y%m%d-%H%M%S)"
  mkdir -p "$shots"
  echo "run: no display set; private Xvfb on $DISPLAY, screenshots go to $shots"

  "$bin" >"$home/.installer-output.txt" 2>&1 &
  app_pid=$!

  # The window is 900 x 640, centred on the screen.
  shot() {
    import -window root -crop 900x640+190+80 +repage "$shots/$1.png" 2>/dev/null &&
      echo "run: screenshot $shots/$1.png"
  }

  for _ in $(seq 1 600); do
    log_has "web: start_download_app_and_install" && break
    running || break
    sleep 0.1
  done
  # The page paints its picture a moment after it starts; wait for that.
  for _ in $(seq 1 50); do
    import -window root -crop 900x500+190+80 +repage "$home/.probe.png" 2>/dev/null || true
    # A blank area (no window yet, or no picture) has no contrast at all.
    contrast="$(convert "$home/.probe.png" -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0)"
    awk -v c="$contrast" 'BEGIN { exit !(c > 0.05) }' && break
    sleep 0.1
  done
  shot 1-start

  # Mid-download: once about half of the archive is in the cache.
  took_mid=""
  for _ in $(seq 1 "$waits"); do
    if run_settled; then break; fi
    partial="$(find "$demo/cache" -maxdepth 1 -name "Korvel-Suite-*-$arch-*.zip" -printf '%s\n' 2>/dev/null | sort -n | tail -n1)"
    if [ -n "$partial" ] && [ "$partial" -ge $((archive_size / 2)) ] && [ "$partial" -lt "$archive_size" ]; then
      sleep 0.3
      shot 2-download
      took_mid=1
      break
    fi
    sleep 0.1
  done
  if [ -z "$took_mid" ] && log_has "File is up to date, using cached version"; then
    echo "run: (no download to show: the cached archive was reused)"
  fi

  for _ in $(seq 1 "$waits"); do
    run_settled && break
    sleep 0.1
  done
  if log_has "Installation completed successfully"; then
    # The installer ends 2 s after "Complete"; the page shows it meanwhile.
    sleep 0.7
    shot 3-complete
  elif running; then
    sleep 1
    shot 3-failed
    window="$(xdotool search --onlyvisible --class KorvelInstaller | head -n1 || true)"
    if [ -n "$window" ]; then
      echo "run: the run failed; closing the window as a user would"
      "$closer" "$window" || true
    fi
  fi
  for _ in $(seq 1 300); do
    running || break
    sleep 0.1
  done
  if running; then
    echo "run: the installer did not end; stopping it (pid $app_pid)" >&2
    kill "$app_pid" 2>/dev/null || true
  fi
  wait "$app_pid" && status=0 || status=$?
  app_pid=""
fi

stop_pid "$server_pid"
server_pid=""
stop_pid "$xvfb_pid"
xvfb_pid=""

# --- the outcome ------------------------------------------------------------------
echo
echo "===== outcome ====="
echo "installer exit status: $status"
bundle="$apps_dir/Korvel Suite.app"
if [ -d "$bundle" ]; then
  version="$(grep -A1 CFBundleShortVersionString "$bundle/Contents/Info.plist" | sed -n 's:.*<string>\(.*\)</string>.*:\1:p')"
  echo "installed bundle: $bundle (version $version)"
else
  echo "installed bundle: none in $apps_dir"
fi
if [ -s "$open_log" ]; then
  while read -r _ what; do echo "launched with open: $what"; done <"$open_log"
else
  echo "launched with open: no"
fi
if log_has "File is up to date, using cached version"; then
  echo "download: the cached archive was reused (no download)"
elif log_has "Resuming download from byte"; then
  echo "download: resumed ($(grep -o 'Resuming download from byte [0-9]*' "$log" | tail -n1))"
elif log_has "Starting new download"; then
  echo "download: new download of $archive_size bytes"
fi
echo "cache ($demo/cache):"
# shellcheck disable=SC2012  # a listing for people to read
ls -l "$demo/cache" | sed 1d | sed 's/^/  /'
[ -n "${shots:-}" ] && echo "screenshots: $shots"
echo "log file: $log"
if [ -f "$log" ]; then cat "$log"; else echo "(no log file was written)"; fi
exit "$status"
