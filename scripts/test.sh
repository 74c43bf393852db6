#!/usr/bin/env bash
# Builds everything and runs the unit tests: a plain build, then the tests
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests
# under ThreadSanitizer, then a short run of each fuzz target. The sanitizer
# tree of the second step is built with clang and holds the fuzz targets
# too: the library is compiled three times, not four.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
# The sanitizer trees: debug builds (assertions on) optimised a little, which
# runs their tests several times faster than -O0 and keeps stacks readable.
# Line tables (-g1) are all a sanitizer report needs and compile a quarter
# faster than full debug information.
sanitizer_build=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1"
  "-DCMAKE_C_FLAGS_DEBUG=-g1 -O1")
# Every ctest run starts the servers its tests share once (fixtures), and its
# last test looks for the secret marker in every log file the run wrote; a run
# that finds it keeps build*/test-run and names it.

echo "== build"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DKORVO_BUILD_TESTS=ON -DKORVO_BUILD_BENCH=ON
echo "== tests"
(cd build && ctest -j"$jobs" --output-on-failure --timeout 600)

echo "== tests under address and undefined-behaviour sanitizers"
CC=clang CXX=clang++ scripts/build.sh build-asan "${sanitizer_build[@]}" \
  -DKORVO_SANITIZE=address,undefined -DKORVO_BUILD_FUZZ=ON -DKORVO_BUILD_BENCH=OFF
# The scale tests (ten thousand keys, a gibibyte object, three pages of a
# thousand keys, a folder of a thousand files) run in the plain pass: under the sanitizers they take a
# minute each and reach no code the smaller tests do not.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j"$jobs" --output-on-failure --timeout 900 \
  -E 'TenThousandKeysOneListing|AGibibyteObject|ThreePagesLoseNoKey|AThousandFiles')

echo "== threaded tests under thread sanitizer"
# Set for the build too: listing the tests runs the instrumented binary.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
# The threaded test executables: tests/tsan_targets.txt.
tsan_targets=$(awk '/^[a-z]/ { print $1 }' tests/tsan_targets.txt)
NINJA_TARGETS=$(paste -sd' ' <<<"$tsan_targets") scripts/build.sh build-tsan "${sanitizer_build[@]}" \
  -DKORVO_SANITIZE=thread -DKORVO_BUILD_BENCH=OFF
# The executables' labels pick the threaded tests; ctest adds the fixtures
# they require. Listings of thousands of keys run on one thread: the other
# passes cover them.
(cd build-tsan && ctest -j"$jobs" --output-on-failure --timeout 900 \
  -L "^($(paste -sd'|' <<<"$tsan_targets"))\$" \
  -E 'ThreePagesLoseNoKey|SpecialKeysListRenameAndDelete')

echo "== fuzz targets, briefly"
FUZZ_TREE=build-asan scripts/fuzz.sh 4
