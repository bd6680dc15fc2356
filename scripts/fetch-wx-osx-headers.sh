#!/usr/bin/env bash
# Puts wxWidgets' own headers, macOS port included, into build/wx-osx/include
# for the macOS compile check of the wx layer. Debian builds only the GTK port,
# so its -dev packages lack include/wx/osx; the upstream tarball inside
# Debian's wxwidgets3.2 source package has it, in the same 3.2 release the
# Linux build uses.
#
# The machine's apt sources usually list binaries only. The deb-src lines are
# derived from them into a private apt state, so the system's own lists and
# caches stay as they are, and the repository names no host.
#
# Idempotent: does nothing once the stamp is there.
set -euo pipefail
cd "$(dirname "$0")/.."

dest=build/wx-osx
stamp=$dest/.korvel-fetched
if [ -f "$stamp" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/download" "$work/parts"

# deb-src twins of the enabled deb sources, one-line and deb822 alike.
sources=$work/sources.list
: >"$sources"
shopt -s nullglob
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$list" ] || continue
  sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$list" >>"$sources"
done
for file in /etc/apt/sources.list.d/*.sources; do
  # One stanza per paragraph; only those whose Types include deb and that are
  # not switched off, written back with Types: deb-src.
  awk '
    function flush() {
      if (has_deb && !disabled) { print "Types: deb-src"; printf "%s", body; print "" }
      body = ""; has_deb = 0; disabled = 0
    }
    /^[[:space:]]*$/ { flush(); next }
    /^[[:space:]]*#/ { next }
    tolower($1) == "types:" {
      for (i = 2; i <= NF; i++) if ($i == "deb") has_deb = 1
      next
    }
    tolower($1) == "enabled:" && tolower($2) == "no" { disabled = 1 }
    { body = body $0 "\n" }
    END { flush() }
  ' "$file" >"$work/parts/$(basename "$file")"
done
shopt -u nullglob
if [ ! -s "$sources" ] && ! compgen -G "$work/parts/*.sources" >/dev/null; then
  echo "fetch-wx-osx-headers: no deb sources in /etc/apt to derive deb-src from" >&2
  exit 1
fi

apt_private=(
  -o "Dir::Etc::SourceList=$sources"
  -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache=$work/cache"
  -o "Debug::NoLocking=true"
)
# A source without a Sources index (a binary-only vendor repository) makes
# update complain without harming the rest; whether it worked shows in
# whether the package can be found next.
apt-get -q "${apt_private[@]}" update || echo "fetch-wx-osx-headers: apt-get update reported problems; trying anyway" >&2
(cd "$work/download" && apt-get -q "${apt_private[@]}" source --download-only wxwidgets3.2)

orig=("$work"/download/wxwidgets3.2_*.orig.tar.*)
if [ ! -f "${orig[0]}" ]; then
  echo "fetch-wx-osx-headers: no upstream tarball in the wxwidgets3.2 source package" >&2
  exit 1
fi
rm -rf "$dest"
mkdir -p "$dest"
# Only the top include/ folder (3rdparty/ has include folders of its own).
tar -x -f "${orig[0]}" -C "$dest" --strip-components=1 \
  --wildcards --no-wildcards-match-slash '*/include'

if [ ! -f "$dest/include/wx/osx/setup.h" ]; then
  echo "fetch-wx-osx-headers: the tarball has no include/wx/osx" >&2
  exit 1
fi
basename "${orig[0]}" >"$stamp"
echo "fetch-wx-osx-headers: wxWidgets headers from $(basename "${orig[0]}") in $dest/include"
