#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a while:
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
# The targets are those of fuzz/targets.txt; FUZZ_TARGETS (blank-separated)
# limits the targets built and run.
# FUZZ_TREE names a build tree configured with KORVO_BUILD_FUZZ=ON whose
# targets are already built (scripts/test.sh's build-asan); without it they
# are built in build-fuzz/.
# Each run starts from the seed corpus in fuzz/corpus/ and keeps what it finds
# in a scratch copy; a crash leaves its input in the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=${FUZZ_TARGETS:-$(awk '/^[a-z]/ { printf "%s ", $1 }' fuzz/targets.txt)}
tree=${FUZZ_TREE:-}
if [ -z "$tree" ]; then
  tree=build-fuzz
  scripts/setup.sh
  CC=clang CXX=clang++ NINJA_TARGETS="$targets" scripts/build.sh "$tree" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" -DKORVO_SANITIZE=address,undefined \
    -DKORVO_BUILD_FUZZ=ON -DKORVO_BUILD_TESTS=OFF -DKORVO_BUILD_BENCH=OFF
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in $targets; do
  corpus=$scratch/${target%_fuzz}
  mkdir -p "$corpus"
  cp fuzz/corpus/"${target%_fuzz}"/* "$corpus"/
  echo "== $target for ${seconds}s"
  status=0
  (cd "$tree" && HOME=$scratch ASAN_OPTIONS=detect_leaks=1 \
    "./fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus") \
    >"$scratch/$target.log" 2>&1 || status=$?
  grep -E '^stat::number_of_executed_units' "$scratch/$target.log" || true
  if [ "$status" -ne 0 ]; then
    tail -60 "$scratch/$target.log"
    exit "$status"
  fi
done
