#!/usr/bin/env bash
# Runs the installer built by `make build` (build/dev) the way a user starts
# it, with a fresh HOME folder so every run starts clean.
#
# With a display (DISPLAY set) the window opens there and this script waits
# for it to be closed. Without one it starts a private Xvfb, waits for the
# page to load, saves a screenshot, closes the window as a user would and
# stops Xvfb. Either way it prints the installer's log at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/dev
bin="$build/KorvelInstaller"
closer="$build/tools/x11_close/korvel-x11-close"
identifier="$(sed -n 's/^KORVEL_BUNDLE_IDENTIFIER:STRING=//p' "$build/CMakeCache.txt")"
[ -x "$bin" ] || { echo "run: $bin is missing; run 'make build' first" >&2; exit 1; }

home="$(mktemp -d "${TMPDIR:-/tmp}/korvel-home.XXXXXX")"
log="$home/Library/Logs/$identifier/korvel-installer.log"
echo "run: HOME=$home"
export HOME="$home"
# No accessibility bus in a bare session; GTK would wait for it.
export NO_AT_BRIDGE=1

print_log() {
  echo "run: log file $log"
  if [ -f "$log" ]; then cat "$log"; else echo "run: (no log file was written)"; fi
}

if [ -n "${DISPLAY:-}" ]; then
  status=0
  "$bin" || status=$?
  print_log
  exit "$status"
fi

xvfb_pid=""
app_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to fd 3.
displayfile="$home/.xvfb-display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$displayfile" 2>"$home/.xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 300); do
  [ -s "$displayfile" ] && break
  sleep 0.1
done
[ -s "$displayfile" ] || { echo "run: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$displayfile")"
echo "run: no display set; started Xvfb on $DISPLAY (pid $xvfb_pid)"

"$bin" >"$home/.installer-output.txt" 2>&1 &
app_pid=$!

# The page has loaded once its first log line is in the log file.
for _ in $(seq 1 600); do
  grep -q "web: start_download_app_and_install" "$log" 2>/dev/null && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
# Give the page a moment to show the run's first answer.
sleep 2

shots="$PWD/build/screenshots"
mkdir -p "$shots"
shot="$shots/korvel-installer-$(date +%Y%m%d-%H%M%S).png"
import -window root "$shot"
echo "run: screenshot saved in $shots ($(basename "$shot"))"

if kill -0 "$app_pid" 2>/dev/null; then
  window="$(xdotool search --onlyvisible --class KorvelInstaller | head -n1 || true)"
  if [ -n "$window" ]; then
    "$closer" "$window"
  else
    kill "$app_pid"
  fi
fi
status=0
wait "$app_pid" || status=$?
app_pid=""
echo "run: installer ended with status $status"

kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""
print_log
