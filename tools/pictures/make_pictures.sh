#!/usr/bin/env bash
# Draws the installer's four promotional pictures (Chinese/English × light/dark)
# as SVG and turns them into 1600 × 984 palette PNGs in frontend/.
#
# Needs rsvg-convert (librsvg2-bin), ImageMagick and the Noto CJK fonts
# (fonts-noto-cjk); scripts/setup.sh installs all three. The PNGs are
# committed, so this only runs when the banner changes:
#   tools/pictures/make_pictures.sh            # writes frontend/*.png
#   tools/pictures/make_pictures.sh OUT_DIR    # writes elsewhere (and keeps the SVGs)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$(cd "$here/../.." && pwd)/frontend}"
keep_svg=${1:+yes}
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The stand-in that some machines put first on PATH only shows pictures;
# the real converter is the one from the imagemagick package.
convert_bin=/usr/bin/convert
[ -x "$convert_bin" ] || convert_bin="$(command -v convert)"
command -v rsvg-convert >/dev/null || { echo "make_pictures: rsvg-convert missing (librsvg2-bin)" >&2; exit 1; }
[ -n "$(fc-list "Noto Sans CJK SC")" ] || { echo "make_pictures: font Noto Sans CJK SC missing (fonts-noto-cjk)" >&2; exit 1; }

FONT="Noto Sans CJK SC, DejaVu Sans, sans-serif"

# --- colours -----------------------------------------------------------------
set_theme() {
  case "$1" in
  light)
    BG1="#f5f9ff" BG2="#dbeafe" BLOB1="#bfdbfe" BLOB2="#c7d2fe" BLOB_OP="0.45"
    INK="#0f172a" MUTED="#475569" ACC1="#2563eb" ACC2="#7c3aed"
    CHIP="#ffffff" CHIP_OP="0.78" CHIP_LINE="#d5e3f7"
    WIN="#ffffff" WIN_LINE="#dbe3ee" BAR="#f1f5f9" SIDE="#f8fafc" SEL="#dbeafe" SEL_INK="#1d4ed8"
    W_INK="#0f172a" W_MUTED="#64748b" CARD="#f8fafc" CARD_LINE="#e2e8f0" SEARCH="#f1f5f9"
    MD="#475569" SHADOW="#1e3a8a" SHADOW_OP="0.18"
    ;;
  dark)
    BG1="#0b1120" BG2="#1e293b" BLOB1="#1d4ed8" BLOB2="#6d28d9" BLOB_OP="0.16"
    INK="#f1f5f9" MUTED="#94a3b8" ACC1="#60a5fa" ACC2="#a78bfa"
    CHIP="#1e293b" CHIP_OP="0.85" CHIP_LINE="#334155"
    WIN="#0f172a" WIN_LINE="#334155" BAR="#1e293b" SIDE="#111827" SEL="#1e3a8a" SEL_INK="#bfdbfe"
    W_INK="#e2e8f0" W_MUTED="#94a3b8" CARD="#1e293b" CARD_LINE="#334155" SEARCH="#1e293b"
    MD="#64748b" SHADOW="#000000" SHADOW_OP="0.5"
    ;;
  esac
}

# --- texts -------------------------------------------------------------------
set_language() {
  case "$1" in
  zh)
    NAME="柯韦办公" TAGLINE="Korvel Suite · 桌面版"
    HEAD1="一站式" HEAD2="高效办公工具集" HEAD_SIZE=76
    SUB="文档、笔记、脑图与流程图，一个应用全部搞定"
    F_DOC="办公文档" F_OUTLINE="大纲笔记" F_MIND="思维导图" F_FLOW="流程图" F_MD="Markdown" F_PDF="PDF 批注"
    REQ="支持 macOS 10.13 及以上版本"
    W_NAV=("首页" "最近" "我的文档" "共享给我" "收藏" "回收站")
    W_SEARCH="搜索文件" W_NEW="新建" W_RECENT="最近打开" W_STORAGE="存储空间"
    C_DOC="文档" C_OUTLINE="大纲" C_MIND="脑图" C_FLOW="流程图" C_MD="Markdown" C_PDF="PDF"
    FILES=("季度工作计划.docx" "产品路线图.mind" "周会纪要.md" "用户注册流程.flow")
    DATES=("今天 10:24" "昨天 18:05" "3月12日" "3月8日")
    ;;
  en)
    NAME="Korvel Suite" TAGLINE="Desktop edition for macOS"
    HEAD1="Your all-in-one" HEAD2="productivity suite" HEAD_SIZE=64
    SUB="Documents, notes, mind maps and diagrams in one app"
    F_DOC="Office documents" F_OUTLINE="Outline notes" F_MIND="Mind maps" F_FLOW="Flowcharts" F_MD="Markdown" F_PDF="PDF annotation"
    REQ="Requires macOS 10.13 or later"
    W_NAV=("Home" "Recent" "My files" "Shared" "Starred" "Trash")
    W_SEARCH="Search files" W_NEW="Create new" W_RECENT="Recently opened" W_STORAGE="Storage"
    C_DOC="Document" C_OUTLINE="Outline" C_MIND="Mind map" C_FLOW="Flowchart" C_MD="Markdown" C_PDF="PDF"
    FILES=("Quarterly plan.docx" "Product roadmap.mind" "Weekly sync.md" "Sign-up flow.flow")
    DATES=("Today 10:24" "Yesterday" "Mar 12" "Mar 8")
    ;;
  esac
}

# --- shared shapes -----------------------------------------------------------
# Six 36 × 36 feature icons, each a coloured tile with a white glyph.
icon_defs() {
  cat <<SVG
  <g id="ic-doc"><rect width="36" height="36" rx="9" fill="#3b82f6"/>
    <rect x="10" y="7" width="16" height="22" rx="2.5" fill="#fff"/>
    <path d="M13.5 13h9M13.5 17.5h9M13.5 22h6" stroke="#3b82f6" stroke-width="1.8" stroke-linecap="round"/></g>
  <g id="ic-outline"><rect width="36" height="36" rx="9" fill="#10b981"/>
    <circle cx="10" cy="11" r="2" fill="#fff"/><circle cx="15" cy="18" r="2" fill="#fff"/><circle cx="15" cy="25" r="2" fill="#fff"/>
    <path d="M14 11h13M19 18h8M19 25h8" stroke="#fff" stroke-width="2.2" stroke-linecap="round"/></g>
  <g id="ic-mind"><rect width="36" height="36" rx="9" fill="#f59e0b"/>
    <path d="M18 18L9 10M18 18L27 10M18 18L9 26M18 18L27 26" stroke="#fff" stroke-width="2"/>
    <circle cx="18" cy="18" r="4.5" fill="#fff"/>
    <circle cx="9" cy="10" r="2.6" fill="#fff"/><circle cx="27" cy="10" r="2.6" fill="#fff"/>
    <circle cx="9" cy="26" r="2.6" fill="#fff"/><circle cx="27" cy="26" r="2.6" fill="#fff"/></g>
  <g id="ic-flow"><rect width="36" height="36" rx="9" fill="#8b5cf6"/>
    <rect x="12" y="6" width="12" height="8" rx="2" fill="#fff"/>
    <path d="M18 14v4M11 18h14M11 18v4M25 18v4" stroke="#fff" stroke-width="2" fill="none"/>
    <rect x="5.5" y="22" width="11" height="8" rx="2" fill="#fff"/><rect x="19.5" y="22" width="11" height="8" rx="2" fill="#fff"/></g>
  <g id="ic-md"><rect width="36" height="36" rx="9" fill="$MD"/>
    <path d="M7 25V11l5.5 7 5.5-7v14" stroke="#fff" stroke-width="2.6" fill="none" stroke-linejoin="round" stroke-linecap="round"/>
    <path d="M26 11v13M21.5 19.5L26 25l4.5-5.5" stroke="#fff" stroke-width="2.6" fill="none" stroke-linejoin="round" stroke-linecap="round"/></g>
  <g id="ic-pdf"><rect width="36" height="36" rx="9" fill="#ef4444"/>
    <rect x="9" y="6" width="18" height="24" rx="2.5" fill="#fff"/>
    <rect x="11.5" y="15.5" width="13" height="5" rx="1" fill="#fde047"/>
    <path d="M13 12h10M13 18h10M13 24h7" stroke="#ef4444" stroke-width="1.8" stroke-linecap="round"/></g>
SVG
}

# use ICON X Y SCALE
use_icon() {
  printf '  <use xlink:href="#ic-%s" transform="translate(%s %s) scale(%s)"/>\n' "$1" "$2" "$3" "$4"
}

# A feature chip on the left: chip ICON X Y LABEL
chip() {
  cat <<SVG
  <rect x="$2" y="$3" width="300" height="66" rx="18" fill="$CHIP" fill-opacity="$CHIP_OP" stroke="$CHIP_LINE"/>
SVG
  use_icon "$1" $(($2 + 16)) $(($3 + 13)) 1.11
  printf '  <text x="%s" y="%s" font-size="23" font-weight="bold" fill="%s">%s</text>\n' $(($2 + 72)) $(($3 + 41)) "$INK" "$4"
}

# A "create new" card in the mock home screen: card ICON X Y LABEL
card() {
  cat <<SVG
  <rect x="$2" y="$3" width="165" height="98" rx="12" fill="$CARD" stroke="$CARD_LINE"/>
SVG
  use_icon "$1" $(($2 + 16)) $(($3 + 16)) 1
  printf '  <text x="%s" y="%s" font-size="16" font-weight="bold" fill="%s">%s</text>\n' $(($2 + 16)) $(($3 + 80)) "$W_INK" "$5"
}

# --- the banner --------------------------------------------------------------
banner_svg() {
  local i y
  cat <<SVG
<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="1600" height="984" viewBox="0 0 1600 984" font-family="$FONT">
<defs>
  <linearGradient id="bg" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="$BG1"/><stop offset="1" stop-color="$BG2"/>
  </linearGradient>
  <linearGradient id="accent" x1="0" y1="0" x2="1" y2="0">
    <stop offset="0" stop-color="$ACC1"/><stop offset="1" stop-color="$ACC2"/>
  </linearGradient>
  <linearGradient id="logo" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#3b82f6"/><stop offset="1" stop-color="#7c3aed"/>
  </linearGradient>
  <filter id="shadow" x="-10%" y="-10%" width="120%" height="130%">
    <feGaussianBlur stdDeviation="22"/>
  </filter>
  <clipPath id="window"><rect x="790" y="150" width="740" height="660" rx="18"/></clipPath>
$(icon_defs)
</defs>

<rect width="1600" height="984" fill="url(#bg)"/>
<circle cx="1500" cy="110" r="300" fill="$BLOB1" fill-opacity="$BLOB_OP"/>
<circle cx="80" cy="930" r="240" fill="$BLOB2" fill-opacity="$BLOB_OP"/>

<!-- logo and product name -->
<rect x="110" y="128" width="88" height="88" rx="24" fill="url(#logo)"/>
<path d="M139 150v44M170 150l-25 22 25 22" stroke="#fff" stroke-width="11" fill="none" stroke-linecap="round" stroke-linejoin="round"/>
<text x="222" y="168" font-size="36" font-weight="bold" fill="$INK">$NAME</text>
<text x="222" y="204" font-size="20" fill="$MUTED">$TAGLINE</text>

<!-- headline -->
<text x="106" y="$((300 + HEAD_SIZE / 2))" font-size="$HEAD_SIZE" font-weight="bold" fill="$INK">$HEAD1</text>
<text x="106" y="$((300 + HEAD_SIZE / 2 + HEAD_SIZE + 14))" font-size="$HEAD_SIZE" font-weight="bold" fill="url(#accent)">$HEAD2</text>
<text x="110" y="506" font-size="24" fill="$MUTED">$SUB</text>

<!-- features -->
$(chip doc 110 552 "$F_DOC")
$(chip outline 430 552 "$F_OUTLINE")
$(chip mind 110 638 "$F_MIND")
$(chip flow 430 638 "$F_FLOW")
$(chip md 110 724 "$F_MD")
$(chip pdf 430 724 "$F_PDF")
<text x="110" y="846" font-size="18" fill="$MUTED">$REQ</text>

<!-- the product's home screen -->
<rect x="790" y="168" width="740" height="660" rx="18" fill="$SHADOW" fill-opacity="$SHADOW_OP" filter="url(#shadow)"/>
<rect x="790" y="150" width="740" height="660" rx="18" fill="$WIN"/>
<g clip-path="url(#window)">
  <rect x="790" y="150" width="740" height="44" fill="$BAR"/>
  <rect x="790" y="194" width="180" height="616" fill="$SIDE"/>
  <path d="M790 194.5h740M970.5 194v616" stroke="$WIN_LINE"/>
</g>
<rect x="790.5" y="150.5" width="739" height="659" rx="18" fill="none" stroke="$WIN_LINE"/>
<circle cx="814" cy="172" r="6.5" fill="#ff5f57"/><circle cx="836" cy="172" r="6.5" fill="#febc2e"/><circle cx="858" cy="172" r="6.5" fill="#28c840"/>
<text x="1160" y="178" font-size="15" font-weight="bold" fill="$W_MUTED" text-anchor="middle">Korvel Suite</text>

<!-- sidebar -->
<rect x="806" y="212" width="30" height="30" rx="8" fill="url(#logo)"/>
<path d="M816 219v16M828 219l-9 8 9 8" stroke="#fff" stroke-width="4" fill="none" stroke-linecap="round" stroke-linejoin="round"/>
<text x="846" y="233" font-size="17" font-weight="bold" fill="$W_INK">Korvel</text>
<rect x="802" y="262" width="156" height="36" rx="9" fill="$SEL"/>
SVG
  for i in "${!W_NAV[@]}"; do
    y=$((262 + i * 44))
    local ink="$W_INK" weight="normal"
    if [ "$i" -eq 0 ]; then ink="$SEL_INK" weight="bold"; fi
    printf '<rect x="816" y="%s" width="14" height="14" rx="4" fill="none" stroke="%s" stroke-width="2"/>\n' $((y + 11)) "$ink"
    printf '<text x="842" y="%s" font-size="15" font-weight="%s" fill="%s">%s</text>\n' $((y + 24)) "$weight" "$ink" "${W_NAV[$i]}"
  done
  cat <<SVG
<text x="808" y="744" font-size="13" fill="$W_MUTED">$W_STORAGE</text>
<rect x="808" y="756" width="146" height="6" rx="3" fill="$CARD_LINE"/>
<rect x="808" y="756" width="46" height="6" rx="3" fill="url(#accent)"/>
<text x="808" y="786" font-size="12" fill="$W_MUTED">3.2 GB / 10 GB</text>

<!-- main area -->
<rect x="992" y="212" width="320" height="34" rx="9" fill="$SEARCH" stroke="$CARD_LINE"/>
<circle cx="1012" cy="228" r="6" fill="none" stroke="$W_MUTED" stroke-width="2"/>
<path d="M1016.5 232.5l5 5" stroke="$W_MUTED" stroke-width="2" stroke-linecap="round"/>
<text x="1030" y="234" font-size="14" fill="$W_MUTED">$W_SEARCH</text>
<circle cx="1496" cy="229" r="16" fill="url(#accent)"/>
<text x="1496" y="235" font-size="15" font-weight="bold" fill="#fff" text-anchor="middle">K</text>
<text x="992" y="292" font-size="20" font-weight="bold" fill="$W_INK">$W_NEW</text>
$(card doc 992 310 x "$C_DOC")
$(card outline 1170 310 x "$C_OUTLINE")
$(card mind 1348 310 x "$C_MIND")
$(card flow 992 420 x "$C_FLOW")
$(card md 1170 420 x "$C_MD")
$(card pdf 1348 420 x "$C_PDF")
<text x="992" y="566" font-size="20" font-weight="bold" fill="$W_INK">$W_RECENT</text>
SVG
  local kinds=(doc mind md flow)
  for i in "${!FILES[@]}"; do
    y=$((584 + i * 50))
    use_icon "${kinds[$i]}" 992 $((y + 7)) 0.86
    printf '<text x="1034" y="%s" font-size="15" fill="%s">%s</text>\n' $((y + 28)) "$W_INK" "${FILES[$i]}"
    printf '<text x="1512" y="%s" font-size="14" fill="%s" text-anchor="end">%s</text>\n' $((y + 28)) "$W_MUTED" "${DATES[$i]}"
    if [ "$i" -lt 3 ]; then
      printf '<path d="M992 %s.5h520" stroke="%s"/>\n' $((y + 44)) "$CARD_LINE"
    fi
  done
  echo '</svg>'
}

# --- render ------------------------------------------------------------------
render() { # render LANGUAGE THEME FILE
  set_language "$1"
  set_theme "$2"
  banner_svg >"$work/$3.svg"
  rsvg-convert --width 1600 --height 984 --background-color white -o "$work/$3.rgb.png" "$work/$3.svg"
  # Flat colours and gentle gradients quantise cleanly; without dithering the
  # palette image stays small and free of speckles.
  "$convert_bin" "$work/$3.rgb.png" -strip -alpha off -dither None -colors 256 "PNG8:$out/$3.png"
  if [ -n "$keep_svg" ]; then cp "$work/$3.svg" "$out/"; fi
  echo "make_pictures: $out/$3.png ($(stat -c %s "$out/$3.png") bytes)"
}

render zh light korvel_install
render zh dark korvel_install_dark
render en light korvel_install_en
render en dark korvel_install_dark_en
