#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a Debian 12 machine.
# Idempotent: only missing packages are installed, and apt's lists are only
# refreshed when something must be installed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libwxgtk-webview3.2-dev libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libspdlog-dev
  libbrotli-dev brotli googletest libgtest-dev libgmock-dev
  zip unzip curl wrk python3 procps openssl locales
  xvfb xauth imagemagick xdotool librsvg2-bin fonts-noto-cjk fonts-dejavu-core
  chromium nodejs clang-16 shellcheck
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm ships inside some Node.js builds; install Debian's only when the command is absent.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages of the tests: playwright-core for the browser tests (drives
# Debian's chromium, no browser download) and the macOS SDK and libc++
# headers for the macOS compile check (a large package). Each folder is
# installed only when its stamp is missing or older than its lock file, so an
# interrupted `npm ci` is redone.
for dir in tests/browser tests/macos; do
  [ -f "$dir/package.json" ] || continue
  stamp="$dir/node_modules/.korvel-installed"
  if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
    echo "setup: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
done
