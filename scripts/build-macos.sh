#!/usr/bin/env bash
# Builds the universal build/macos/KorvelInstaller.app: the Intel slice for
# macOS 10.13 and the Apple silicon slice for macOS 11, each with its
# dependencies built static by vcpkg for that slice (vcpkg.json, the triplets
# in cmake/triplets), joined into one executable with lipo.
#
# Runs on an Apple silicon Mac with Xcode's command line tools, CMake, Ninja
# and pkg-config. No Rosetta: the asset compressor that runs during the build
# (src/shell/embed) is built for the build Mac itself, against vcpkg's host
# triplet arm64-osx, whichever slice is being built.
#
# Settings (environment):
#   VCPKG_ROOT                   a bootstrapped clone of vcpkg (full history)
#   KORVEL_USER_AGENT_KEY        the 32-letter key shared with the package server
#   KORVEL_CODESIGN_REQUIREMENT  designated requirement of the vendor's bundles
#   KORVEL_PACKAGE_SERVER_URL    optional: the https package server, when it is
#                                not the release preset's
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "build-macos: $*" >&2
  exit 1
}

for name in VCPKG_ROOT KORVEL_USER_AGENT_KEY KORVEL_CODESIGN_REQUIREMENT; do
  [ -n "${!name:-}" ] || fail "$name is not set (README: Building on macOS)"
done
[ -f "$VCPKG_ROOT/scripts/buildsystems/vcpkg.cmake" ] || fail "VCPKG_ROOT=$VCPKG_ROOT is not a vcpkg clone"
[ "$(uname -s)" = Darwin ] || fail "this builds on macOS only"
# uname -m answers x86_64 inside a Rosetta shell; the hardware is asked instead.
[ "$(sysctl -n hw.optional.arm64 2>/dev/null)" = 1 ] || fail "needs an Apple silicon Mac"

settings=(-DKORVEL_USER_AGENT_KEY="$KORVEL_USER_AGENT_KEY"
  -DKORVEL_CODESIGN_REQUIREMENT="$KORVEL_CODESIGN_REQUIREMENT")
if [ -n "${KORVEL_PACKAGE_SERVER_URL:-}" ]; then
  settings+=(-DKORVEL_PACKAGE_SERVER_URL="$KORVEL_PACKAGE_SERVER_URL")
fi

# libcurl with OpenSSL does not read the keychain. It trusts the CA file named
# when vcpkg built it (curl-config --ca) or, with none named, OpenSSL's default
# file under its OPENSSLDIR. Either must come to macOS's own /etc/ssl/cert.pem,
# which every supported system has: a file of the build Mac (Homebrew's, say)
# would leave the installer trusting no server on a user's Mac.
check_trust() {
  local installed=$1 ca
  ca=$("$installed/tools/curl/bin/curl-config" --ca) || fail "no curl-config in $installed"
  if [ -z "$ca" ]; then
    grep -aq 'OPENSSLDIR: "/etc/ssl"' "$installed/lib/libcrypto.a" ||
      fail "libcurl in $installed names no CA file and OpenSSL's default is not /etc/ssl/cert.pem"
  elif [ "$ca" != /etc/ssl/cert.pem ]; then
    fail "libcurl in $installed trusts $ca, which a user's Mac does not have; want /etc/ssl/cert.pem"
  fi
}

# A library built for a newer system than the slice's links without an
# error: ld only warns "built for newer macOS version", and the app then
# fails to launch on the older Mac. The link of each slice is therefore
# always redone and its output searched for that warning.
check_link_output() {
  local log=$1 found
  found=$(grep -E "built for newer '?macOS'? version" "$log" || true)
  [ -z "$found" ] || fail "$(printf 'a library is built for a newer macOS than this slice:\n%s' "$found")"
}

# The same for every object of every static library vcpkg built for the
# slice, whether or not the link pulls it in today: its minimum system
# (LC_BUILD_VERSION's minos, or LC_VERSION_MIN_MACOSX's version in older
# objects) must be no newer than the slice's. Objects with neither, from
# hand-written assembly say, carry no claim and are left out.
check_library_minimums() {
  local installed=$1 minimum=$2 lib newer
  for lib in "$installed"/lib/*.a; do
    [ -e "$lib" ] || fail "no static libraries in $installed/lib"
    newer=$(otool -l "$lib" | awk -v want="$minimum" '
      function newer(a, b,   x, y, i) {
        split(a, x, "."); split(b, y, ".")
        for (i = 1; i <= 3; i++) if (x[i] + 0 != y[i] + 0) return x[i] + 0 > y[i] + 0
        return 0
      }
      /^[^ ].*:$/ { member = $0; sub(/:$/, "", member) }
      $1 == "cmd" { cmd = $2 }
      (cmd == "LC_BUILD_VERSION" && $1 == "minos") || (cmd == "LC_VERSION_MIN_MACOSX" && $1 == "version") {
        if (newer($2, want)) print "  " member " needs macOS " $2
        cmd = ""
      }')
    [ -z "$newer" ] || fail "$(printf '%s is built for a newer macOS than %s:\n%s' "$lib" "$minimum" "$newer")"
  done
}

# slice:triplet:minimum (CMakePresets.json, cmake/triplets)
for entry in x64:x64-osx-1013:10.13 arm64:arm64-osx-11:11.0; do
  IFS=: read -r slice triplet minimum <<<"$entry"
  cmake --preset "macos-release-$slice" "${settings[@]}"
  rm -f "build/macos-$slice/KorvelInstaller.app/Contents/MacOS/KorvelInstaller"
  log="build/macos-$slice/build-output.txt"
  cmake --build --preset "macos-release-$slice" 2>&1 | tee "$log"
  check_link_output "$log"
  check_trust "build/macos-$slice/vcpkg_installed/$triplet"
  check_library_minimums "build/macos-$slice/vcpkg_installed/$triplet" "$minimum"
done

app=KorvelInstaller.app
exe=Contents/MacOS/KorvelInstaller
out=build/macos/$app
rm -rf "$out"
mkdir -p build/macos
# The bundles differ only in the executable: take one, put the joined one in.
ditto "build/macos-arm64/$app" "$out"
lipo -create "build/macos-x64/$app/$exe" "build/macos-arm64/$app/$exe" -output "$out/$exe"

archs=" $(lipo -archs "$out/$exe") "
for want in x86_64:10.13 arm64:11.0; do
  arch_name=${want%%:*}
  [[ $archs == *" $arch_name "* ]] || fail "$out/$exe has no $arch_name slice (has:$archs)"
  # LC_BUILD_VERSION says "minos", the older LC_VERSION_MIN_MACOSX "version".
  otool -arch "$arch_name" -l "$out/$exe" | grep -Eq "^ *(minos|version) ${want#*:}\$" ||
    fail "the $arch_name slice is not built for macOS ${want#*:}"
done
echo "build-macos: $out (${archs# }) is ready; sign and notarize it with scripts/package-macos.sh"
