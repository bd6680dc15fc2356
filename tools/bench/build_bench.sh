#!/usr/bin/env bash
# Times the build itself against a peer commit, with ccache off so every
# compile is really done:
#
#   clean  a clean configure and build of the dev tree (what `make test`
#          starts with on a fresh machine);
#   touch  then, in that tree, the rebuild after touching
#          src/engine/download.cpp plus `ctest -L engine` (the loop of a
#          change to the engine).
#
# The candidate (default HEAD) and the baseline (default 73179ad, the commit
# before the build was reworked for speed) are checked out as detached git
# worktrees under build/bench/ and built there, so the clone's own build/dev
# is left alone. The two alternate within each round, the order swapped every
# round so a drift of the machine's load does not favour one; each round is
# printed, then the medians and the ratios candidate / baseline.
#
#   tools/bench/build_bench.sh                    3 rounds, the whole dev tree
#   ROUNDS=5 BASELINE=<rev> CANDIDATE=<rev> tools/bench/build_bench.sh
#   tools/bench/build_bench.sh --smoke            1 round, only test_engine
#
# A round of the whole tree (both peers) takes 10 to 20 min on two idle
# cores, so the default three up to an hour. On a shared machine run it
# under `nice` and expect slower, noisier figures.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

ROUNDS=${ROUNDS:-3}
BASELINE=${BASELINE:-73179ad}
CANDIDATE=${CANDIDATE:-HEAD}
# Empty: every target of the dev tree (`cmake --build`), as `make test` does.
TARGETS=${TARGETS:-}
if [ "${1:-}" = "--smoke" ]; then
  # Checks the script end to end: one round, and only the engine's test
  # binary and what it links instead of the whole tree.
  ROUNDS=1
  TARGETS=test_engine
elif [ $# -gt 0 ]; then
  echo "usage: tools/bench/build_bench.sh [--smoke]" >&2
  exit 2
fi

export CCACHE_DISABLE=1
bench=$root/build/bench
mkdir -p "$bench"
peers=(baseline candidate)
declare -A rev=([baseline]=$BASELINE [candidate]=$CANDIDATE)

cleanup() {
  for peer in "${peers[@]}"; do
    if [ -d "$bench/$peer/src" ]; then
      git -C "$root" worktree remove --force "$bench/$peer/src" >/dev/null 2>&1 || true
    fi
  done
}
trap cleanup EXIT

for peer in "${peers[@]}"; do
  commit=$(git -C "$root" rev-parse --verify "${rev[$peer]}^{commit}")
  rm -rf "${bench:?}/$peer"
  git -C "$root" worktree prune
  git -C "$root" worktree add --detach "$bench/$peer/src" "$commit" >/dev/null 2>&1
  echo "build_bench: $peer is $(git -C "$bench/$peer/src" log -1 --format='%h %s')"
done
echo "build_bench: $ROUNDS round(s), ccache off, targets: ${TARGETS:-all of the dev tree}"

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# One clean configure and build, then the touched rebuild and the engine's
# tests; appends "clean touch_build touch_test" to $bench/<peer>/runs.
run_peer() {
  local peer=$1 src=$bench/$1/src tree=$bench/$1/build log=$bench/$1/round.log
  local build_args=()
  local target
  for target in $TARGETS; do
    build_args+=(--target "$target")
  done
  rm -rf "$tree"
  local t0 t1 t2 t3
  t0=$(now)
  if ! { cmake -S "$src" --preset dev -B "$tree" && cmake --build "$tree" "${build_args[@]}"; } >"$log" 2>&1; then
    echo "build_bench: the clean build of $peer failed; its output:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  t1=$(now)
  touch "$src/src/engine/download.cpp"
  if ! cmake --build "$tree" "${build_args[@]}" >>"$log" 2>&1; then
    echo "build_bench: the rebuild of $peer failed; its output:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  t2=$(now)
  if ! ctest --test-dir "$tree" -L engine -j 2 --timeout 600 --output-on-failure >>"$log" 2>&1; then
    echo "build_bench: the engine's tests failed in $peer's tree; its output:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  t3=$(now)
  local clean touch_build touch_test
  clean=$(seconds "$t0" "$t1")
  touch_build=$(seconds "$t1" "$t2")
  touch_test=$(seconds "$t2" "$t3")
  echo "$clean $touch_build $touch_test" >>"$bench/$peer/runs"
  printf '  %-9s  clean %7.1f s   touch %6.1f s (build %5.1f + ctest -L engine %5.1f)\n' \
    "$peer" "$clean" "$(awk -v a="$touch_build" -v b="$touch_test" 'BEGIN { print a + b }')" \
    "$touch_build" "$touch_test"
}

for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  if ((round % 2)); then
    order=(baseline candidate)
  else
    order=(candidate baseline)
  fi
  for peer in "${order[@]}"; do
    run_peer "$peer"
  done
done

# median <peer> <column>: the median of a column of $bench/<peer>/runs
# (1 clean, 2 touched rebuild, 3 engine tests, 4 rebuild + tests).
median() {
  awk -v c="$2" '{ $4 = $2 + $3; print $c }' "$bench/$1/runs" | sort -g | awk '{ v[NR] = $1 }
    END { if (NR % 2) printf "%.1f", v[(NR + 1) / 2]; else printf "%.1f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo
printf '%-36s %10s %11s  %s\n' "medians of $ROUNDS round(s)" baseline candidate "candidate / baseline"
labels=("" "clean configure + build" "touch: rebuild" "touch: ctest -L engine" "touch: rebuild + ctest")
for column in 1 2 3 4; do
  base=$(median baseline "$column")
  cand=$(median candidate "$column")
  printf '  %-34s %8.1f s  %8.1f s   %6.2f\n' "${labels[$column]}" "$base" "$cand" \
    "$(awk -v a="$cand" -v b="$base" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
done
