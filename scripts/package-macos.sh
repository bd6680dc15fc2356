#!/usr/bin/env bash
# Makes the universal app from scripts/build-macos.sh ready for Gatekeeper:
# signs it (hardened runtime, secure timestamp), packs it with a link to
# /Applications into build/macos/KorvelInstaller.dmg, signs the disk image,
# has Apple notarize it and staples the ticket to it.
#
# No entitlements: the hardened runtime forbids JIT and unsigned executable
# memory, which WKWebView needs only in WebKit's own WebContent process (signed
# by Apple), and the installer loads no library of another team.
#
# Settings (environment):
#   KORVEL_DEVELOPER_ID    the signing identity in the keychain, e.g.
#                          "Developer ID Application: Korvel Ltd (TEAMID)"
#   KORVEL_NOTARY_PROFILE  the notarytool keychain profile, stored once with
#                          `xcrun notarytool store-credentials <profile>`
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "package-macos: $*" >&2
  exit 1
}

for name in KORVEL_DEVELOPER_ID KORVEL_NOTARY_PROFILE; do
  [ -n "${!name:-}" ] || fail "$name is not set (README: Building on macOS)"
done
app=build/macos/KorvelInstaller.app
dmg=build/macos/KorvelInstaller.dmg
[ -d "$app" ] || fail "no $app: run scripts/build-macos.sh first"

echo "package-macos: signing $app"
codesign --force --options runtime --timestamp --sign "$KORVEL_DEVELOPER_ID" "$app"
codesign --verify --deep --strict --verbose=2 "$app"

echo "package-macos: making $dmg"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
ditto "$app" "$stage/KorvelInstaller.app"
ln -s /Applications "$stage/Applications"
hdiutil create -volname KorvelInstaller -srcfolder "$stage" -format UDZO -ov "$dmg"
codesign --force --timestamp --sign "$KORVEL_DEVELOPER_ID" "$dmg"

echo "package-macos: notarizing (waits for Apple's answer)"
result="$(xcrun notarytool submit "$dmg" --keychain-profile "$KORVEL_NOTARY_PROFILE" --wait)"
echo "$result"
grep -q "status: Accepted" <<<"$result" ||
  fail "not accepted; the reasons: xcrun notarytool log <id> --keychain-profile $KORVEL_NOTARY_PROFILE"

xcrun stapler staple "$dmg"
xcrun stapler validate "$dmg"
spctl -a -t open --context context:primary-signature -v "$dmg"
echo "package-macos: $dmg is signed, notarized and stapled"
