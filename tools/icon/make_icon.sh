#!/usr/bin/env bash
# Draws the installer's icon: a blue rounded square with a white "K" whose
# lower leg is a download arrow. Run once; the PNG is committed.
#   tools/icon/make_icon.sh [output.png]   (default config/icons/icon.png)
# Needs rsvg-convert (librsvg2-bin) and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/../.."
out="${1:-config/icons/icon.png}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat >"$work/icon.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#3b82f6"/>
      <stop offset="1" stop-color="#1d4ed8"/>
    </linearGradient>
  </defs>
  <rect x="32" y="32" width="448" height="448" rx="100" ry="100" fill="url(#bg)"/>
  <g stroke="#ffffff" stroke-width="54" stroke-linecap="round" fill="none">
    <!-- the K: stem and upper arm -->
    <line x1="170" y1="128" x2="170" y2="384"/>
    <line x1="350" y1="128" x2="214" y2="258"/>
  </g>
  <!-- the lower leg is a download arrow -->
  <g transform="translate(222 252) rotate(-45)" fill="#ffffff">
    <rect x="-27" y="0" width="54" height="112" rx="12"/>
    <path d="M-66 96 L66 96 L0 176 Z" stroke="#ffffff" stroke-width="14" stroke-linejoin="round"/>
  </g>
</svg>
SVG

rsvg-convert -w 512 -h 512 "$work/icon.svg" -o "$work/raw.png"
mkdir -p "$(dirname "$out")"
# PNG32: always 8-bit RGBA, whatever the drawing happens to contain.
convert "$work/raw.png" -background none -define png:color-type=6 PNG32:"$out"
identify "$out"
