#!/usr/bin/env bash
# Fails when a source file includes from a floor above its own. The floors,
# from the bottom: lib (logging, processes, paths), then the engine beside
# the server and the shell, and app on top, the only floor that knows them
# all. A folder's own files are included by their bare
# names; every other include names its folder from src/.
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"

# What a file in each folder may include, as an extended regular expression
# over the quoted path. Checked from the most specific folder down.
allowed_for() {
  case "$1" in
    src/app/*) echo '^(app|engine|lib|server|shell)/' ;;
    src/engine/*) echo '^(lib/[^/]+|engine/[^/]+)$' ;;
    src/lib/*) echo '^lib/[^/]+$' ;;
    src/server/*) echo '^(lib/[^/]+|server/[^/]+)$' ;;
    src/shell/core/*) echo '^(lib/[^/]+|shell/core/[^/]+)$' ;;
    src/shell/*) echo '^(lib/[^/]+|shell/)' ;;
    src/main.cpp) echo '^app/' ;;
    *) echo '^$' ;;
  esac
}

faults=0
checked=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  allowed=$(allowed_for "$file")
  while IFS= read -r line; do
    path=${line#*\"}
    path=${path%%\"*}
    # A bare name is a file of the same folder.
    [[ "$path" == */* ]] || continue
    if ! [[ "$path" =~ $allowed ]]; then
      echo "$file: includes \"$path\" from a floor it must not know" >&2
      faults=$((faults + 1))
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find src \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -type f -print0 | sort -z)

if ((faults > 0)); then
  echo "include floors: $faults include(s) point upward" >&2
  exit 1
fi
echo "include floors: $checked files include only their floor and below"
