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

for slice in x64 arm64; do
  cmake --preset "macos-release-$slice" "${settings[@]}"
  cmake --build --preset "macos-release-$slice"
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
