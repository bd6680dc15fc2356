#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from what clang-format
# makes of it (.clang-format at the top), and names the file and the line.
# `make format` rewrites them.
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"

files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(
  find src tests tools \( -name node_modules -o -name build \) -prune -o \
    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -type f -print0 | sort -z)

clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files as clang-format writes them"
