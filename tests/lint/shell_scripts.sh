#!/usr/bin/env bash
# Every shell script of the repository must parse (`bash -n`, or `sh -n` for
# POSIX sh scripts) and pass shellcheck. The macOS build and packaging
# scripts cannot run here, so this is the only check they get before a Mac.
# A sourced file is followed from the script that sources it (named by a
# `# shellcheck source=` line, relative to that script).
# A script is a file named *.sh or one whose first line starts sh or bash;
# build output and node_modules are left out.
set -euo pipefail
root="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"

scripts=()
while IFS= read -r -d '' f; do
  first="$(head -c 200 "$f" | head -n1 | tr -d '\0')"
  if [[ $f == *.sh || $first =~ ^#!.*[/[:space:]](ba)?sh([[:space:]]|$) ]]; then
    scripts+=("$f")
  fi
done < <(find "$root" \( -path "$root/build" -o -path "$root/.git" -o -name node_modules \) -prune \
  -o -type f -print0 | sort -z)

if ((${#scripts[@]} == 0)); then
  echo "lint: no shell scripts found under $root" >&2
  exit 1
fi

failed=0
for f in "${scripts[@]}"; do
  rel="${f#"$root"/}"
  shell="bash"
  if [[ "$(head -n1 "$f")" =~ ^#!.*[/[:space:]]sh([[:space:]]|$) ]]; then shell="sh"; fi
  if ! "$shell" -n "$f"; then
    echo "FAIL  $rel: $shell -n"
    failed=$((failed + 1))
  elif ! shellcheck --external-sources --source-path=SCRIPTDIR "$f"; then
    echo "FAIL  $rel: shellcheck"
    failed=$((failed + 1))
  else
    echo "ok    $rel"
  fi
done
echo "$((${#scripts[@]} - failed)) of ${#scripts[@]} shell scripts parse and pass shellcheck"
((failed == 0))
