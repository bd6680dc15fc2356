#!/usr/bin/env bash
# Builds the universal build/macos/KorvelInstaller.app: the Intel slice for
# macOS 10.13 and the Apple silicon slice for macOS 11, each with its
# dependencies built static by vcpkg for that slice (vcpkg.json, the triplets
# in cmake/triplets), joined into one executable with lipo.
#
# Runs on an Apple silicon Mac with Xcode's command line tools, Rosetta 2,
# CMake, Ninja and pkg-config: each slice runs the asset compressor it builds
# (src/shell/embed), the Intel one under Rosetta.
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
arch -x86_64 /usr/bin/true 2>/dev/null || fail "Rosetta 2 is missing: softwareupdate --install-rosetta"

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

# slice:triplet (CMakePresets.json, cmake/triplets)
for pair in x64:x64-osx-1013 arm64:arm64-osx-11; do
  slice=${pair%%:*}
  cmake --preset "macos-release-$slice" "${settings[@]}"
  cmake --build --preset "macos-release-$slice"
  check_trust "build/macos-$slice/vcpkg_installed/${pair#*:}"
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
