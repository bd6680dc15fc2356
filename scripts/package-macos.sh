#!/usr/bin/env bash
# Makes the universal app from scripts/build-macos.sh ready for Gatekeeper:
# signs it (hardened runtime, secure timestamp), packs it with a link to
# /Applications into build/macos/KorvelInstaller.dmg, signs the disk image,
# has Apple notarize it and staples the ticket to it. Whatever Apple answers,
# the submission id is printed, and a rejection leaves Apple's log in
# build/macos/notary-log.json.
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
# Notarization refuses a signature without the hardened runtime or a secure
# timestamp, but only after the upload and a wait; codesign tells at once.
details="$(codesign -dvv "$app" 2>&1)"
grep -Eq '^CodeDirectory .*flags=0x[0-9a-f]*\([^)]*runtime' <<<"$details" ||
  fail "$(printf 'the signature of %s lacks the hardened runtime:\n%s' "$app" "$details")"
grep -q '^Timestamp=' <<<"$details" ||
  fail "$(printf 'the signature of %s has no secure timestamp:\n%s' "$app" "$details")"

echo "package-macos: making $dmg"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
ditto "$app" "$stage/KorvelInstaller.app"
ln -s /Applications "$stage/Applications"
hdiutil create -volname KorvelInstaller -srcfolder "$stage" -format UDZO -ov "$dmg"
codesign --force --timestamp --sign "$KORVEL_DEVELOPER_ID" "$dmg"

echo "package-macos: notarizing (waits for Apple's answer)"
# Not under set -e: a submission that fails or times out still has an id,
# and without it nobody can ask Apple what happened.
submitted=0
result="$(xcrun notarytool submit "$dmg" --keychain-profile "$KORVEL_NOTARY_PROFILE" \
  --wait --output-format json)" || submitted=$?
echo "$result"
json_field() {
  sed -n "s/.*\"$1\"[[:space:]]*:[[:space:]]*\"\([^\"]*\)\".*/\1/p" <<<"$result" | head -n1
}
id="$(json_field id)"
status="$(json_field status)"
echo "package-macos: submission id: ${id:-none (nothing was uploaded)}, status: ${status:-unknown}"
if [ "$status" != Accepted ] || [ "$submitted" != 0 ]; then
  [ -n "$id" ] || fail "notarytool submit failed (exit $submitted) before Apple gave the upload an id"
  log=build/macos/notary-log.json
  if xcrun notarytool log "$id" "$log" --keychain-profile "$KORVEL_NOTARY_PROFILE"; then
    fail "not accepted ($status, exit $submitted); Apple's reasons are in $log"
  fi
  fail "not accepted ($status, exit $submitted); the log did not come: xcrun notarytool log $id --keychain-profile $KORVEL_NOTARY_PROFILE"
fi

# The ticket can take a while to reach the servers stapler asks.
for attempt in 1 2 3 4 5; do
  xcrun stapler staple "$dmg" && break
  [ "$attempt" -lt 5 ] || fail "stapler could not attach the ticket (submission $id)"
  echo "package-macos: stapling failed (attempt $attempt of 5); trying again in 30 s"
  sleep 30
done
xcrun stapler validate "$dmg"
spctl -a -t open --context context:primary-signature -v "$dmg"
# Gatekeeper's verdict on the app itself, as a user who copied it will get.
verdict="$(spctl -a -t exec -vv "$app" 2>&1)" || fail "$(printf 'Gatekeeper rejects %s:\n%s' "$app" "$verdict")"
echo "$verdict"
grep -q 'source=Notarized Developer ID' <<<"$verdict" || fail "Gatekeeper does not see $app as notarized"
echo "package-macos: $dmg is signed, notarized and stapled"
