#!/usr/bin/env bash
# Installs what a Debian 12 machine needs, in two parts:
#
#   scripts/setup.sh run    the build of the installer and the demo (make run)
#   scripts/setup.sh test   all of that, and what the tests need besides:
#                           Chromium, clang-16, Node.js and the npm test kits
#                           (make test; also the default)
#   scripts/setup.sh test-packages
#                           only the Debian packages of the test part
#
# Idempotent: only missing packages are installed, and apt's lists are only
# refreshed when something must be installed.
set -euo pipefail
cd "$(dirname "$0")/.."

part="${1:-test}"
case "$part" in
  run | test | test-packages) ;;
  *)
    echo "usage: scripts/setup.sh [run|test|test-packages]" >&2
    exit 2
    ;;
esac

# One line per step here; what apt, dpkg and npm print goes to the log and is
# shown only when a step fails.
log=build/setup.log
mkdir -p build
: >"$log"
step_out=$(mktemp)
trap 'rm -f "$step_out"' EXIT

# step <what> <command...>
step() {
  local what=$1
  shift
  echo "setup: $what"
  echo "===== $what" >>"$log"
  if "$@" >"$step_out" 2>&1; then
    cat "$step_out" >>"$log"
  else
    local status=$?
    cat "$step_out" >>"$log"
    echo "setup: failed ($status): $what" >&2
    cat "$step_out" >&2
    echo "setup: the whole output is in $log" >&2
    exit "$status"
  fi
}

# The build, the fixture package server and the demo under Xvfb. GoogleTest
# is here as well: the dev tree configures its unit tests (it is small).
run_packages=(
  build-essential cmake ninja-build pkg-config ccache
  libwxgtk-webview3.2-dev libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libspdlog-dev libbrotli-dev
  googletest libgtest-dev libgmock-dev
  zip unzip openssl
  xvfb xauth imagemagick xdotool fonts-noto-cjk fonts-dejavu-core
)
# The page in Chromium, the macOS compile check, the lint, the benchmarks and
# the tools the tests call.
test_packages=(
  clang-format shellcheck clang-16 python3
  chromium nodejs
  brotli curl wrk procps locales librsvg2-bin
)

packages=("${run_packages[@]}")
if [ "$part" != run ]; then
  packages+=("${test_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm ships inside some Node.js builds; install Debian's only when the command is absent.
if [ "$part" != run ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
  step "refreshing the package lists" "${SUDO[@]}" apt-get update -q
  step "installing ${missing[*]}" "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: the ${part%-packages} part's packages are installed"
fi

[ "$part" = test ] || exit 0

# --- the test part only -------------------------------------------------------

# npm packages of the tests: playwright-core for the browser tests (drives
# Debian's chromium, no browser download) and the macOS SDK and libc++
# headers for the macOS compile check (a large package). Each folder is
# installed only when its stamp is missing or older than its lock file, so an
# interrupted `npm ci` is redone.
for dir in tests/browser tests/macos tests/lint/es2017; do
  [ -f "$dir/package.json" ] || continue
  stamp="$dir/node_modules/.korvel-installed"
  if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
    # shellcheck disable=SC2016  # $1 is expanded by the inner shell
    step "npm ci in $dir" bash -c 'cd "$1" && npm ci --no-audit --no-fund --loglevel=error' _ "$dir"
    touch "$stamp"
  fi
done

# Further steps of the test part (headers or kits the tests fetch) go here,
# each through `step`.
step "wxWidgets' macOS headers for the macOS compile check" scripts/fetch-wx-osx-headers.sh
