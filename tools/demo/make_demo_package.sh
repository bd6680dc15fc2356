#!/usr/bin/env bash
# Builds the demo's "Korvel Suite.app" archives, one per architecture, into
# OUT_DIR (the file names tools/demo/latestVersion.json points at):
#
#   tools/demo/make_demo_package.sh OUT_DIR [PADDING_KIB]
#
# The bundle is a stand-in: an Info.plist, a launcher script and PADDING_KIB
# (default 4096) of incompressible filler, so the download takes long enough
# to watch. The archives are byte-for-byte reproducible (fixed content, fixed
# file times) and the zip files get a fixed modification time: the package
# server derives its ETag from size and time, so a rebuilt archive keeps its
# ETag and a cached copy stays valid across runs.
set -euo pipefail

out="${1:?usage: make_demo_package.sh OUT_DIR [PADDING_KIB]}"
padding_kib="${2:-4096}"
version="3.2.1"
stamp="2026-01-01 00:00:00 UTC"
export TZ=UTC LC_ALL=C

mkdir -p "$out"
work="$(mktemp -d "${TMPDIR:-/tmp}/korvel-demo-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT

for arch in x64 arm64; do
  zip_name="Korvel-Suite-$version-macos-$arch.zip"
  stamp_file="$out/.$zip_name.kib"
  # Up to date when it was made with the same filler size.
  if [ -f "$out/$zip_name" ] && [ "$(cat "$stamp_file" 2>/dev/null)" = "$padding_kib" ]; then
    continue
  fi

  root="$work/$arch"
  app="$root/Korvel Suite.app/Contents"
  mkdir -p "$app/MacOS" "$app/Resources"
  cat >"$app/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleName</key>
  <string>Korvel Suite</string>
  <key>CFBundleDisplayName</key>
  <string>Korvel Suite</string>
  <key>CFBundleIdentifier</key>
  <string>com.korvel.suite</string>
  <key>CFBundleExecutable</key>
  <string>Korvel Suite</string>
  <key>CFBundlePackageType</key>
  <string>APPL</string>
  <key>CFBundleShortVersionString</key>
  <string>$version</string>
  <key>CFBundleVersion</key>
  <string>$version</string>
  <key>LSMinimumSystemVersion</key>
  <string>10.13</string>
</dict>
</plist>
PLIST
  cat >"$app/MacOS/Korvel Suite" <<LAUNCHER
#!/bin/sh
echo "Korvel Suite $version ($arch) - demo bundle"
LAUNCHER
  chmod 755 "$app/MacOS/Korvel Suite"
  # Pseudo-random bytes from a fixed key: incompressible, yet the same on
  # every machine and every run.
  head -c "$((padding_kib * 1024))" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "${#arch}")" -iv "$(printf '%032x' 0)" -out "$app/Resources/filler.bin"

  find "$root" -exec touch -h -d "$stamp" {} +
  rm -f "$work/$zip_name"
  # -X: no extra attributes (owner ids, access times), so the bytes only
  # depend on the content above.
  (cd "$root" && zip -q -r -X "$work/$zip_name" "Korvel Suite.app")
  touch -d "$stamp" "$work/$zip_name"
  mv -f "$work/$zip_name" "$out/$zip_name"
  echo "$padding_kib" >"$stamp_file"
done
