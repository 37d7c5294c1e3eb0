#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test:
#   1. the normal build under ctest, then the main command run twice, and the
#      lock annotations checked by clang's thread-safety analysis,
#   2. the same tests built with AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the engine's and the volume's tests built with ThreadSanitizer,
#   4. short fuzz runs of the input readers over their seed corpora.
# Exits non-zero on the first failing stage.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

bash scripts/install-deps.sh

stage() { echo; echo "=== $* ==="; }

# A test program of this run that runs near its time-out is described into
# its own output (its threads, their kernel stacks, who else writes there),
# which ctest shows if it then ends the test for its time. ctest gives one
# test case 600 s, 1800 s in the sanitizer builds (tests/CMakeLists.txt),
# above every hang bound of the tests (support/Eventually.h).
WATCH=
watch_tests() {   # watch_tests AFTER: the watch for the next stage
  [ -z "$WATCH" ] || kill "$WATCH" 2>/dev/null
  bash scripts/test-watch.sh "$1" $$ &
  WATCH=$!
}
trap '[ -z "$WATCH" ] || kill $WATCH 2>/dev/null' EXIT

# PX_TEST_LOAD=N: ctest starts no test while the load average is above N
# (--test-load), so the tests add nothing to a load that is already high.
# Off by default: ctest then waits, starting nothing, for as long as the load
# stays above N, so beside work that keeps the machine busy the run would not
# go on.
LOAD_ARGS=()
if [ -n "${PX_TEST_LOAD:-}" ]; then LOAD_ARGS=(--test-load "$PX_TEST_LOAD"); fi

stage "build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"

stage "tests"
watch_tests 570
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 600 "${LOAD_ARGS[@]}")

# The main command as a user runs it, twice in a row: each run must start
# from what the previous one left and find the demo files on the volume.
stage "main command (scripts/run.sh --check), twice"
bash scripts/run.sh --check
bash scripts/run.sh --check

stage "lock annotations (clang -Wthread-safety, syntax only)"
JOBS=$JOBS bash scripts/thread-safety.sh

if [ "${PX_SKIP_SANITIZE:-0}" != 1 ]; then
  stage "build (ASan + UBSan)"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPX_SANITIZE=ON >/dev/null
  cmake --build build-asan -j "$JOBS"
  stage "tests under ASan + UBSan"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  watch_tests 1770
  (cd build-asan && ctest --output-on-failure -j "$JOBS" --timeout 1800 "${LOAD_ARGS[@]}")
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if [ "${PX_SKIP_TSAN:-0}" != 1 ]; then
  # The engine's tests (they replace the connection object and session state
  # while other threads use them) and the volume's: the gate, the journal,
  # the release runner, the tables and the path locks, on a mounted volume
  # with FUSE's threads, the release threads and the activity writer at once.
  # A report does not stop the program (it may be serving its own mount, which
  # a test thread is waiting on): the program ends with status 66 instead.
  # tests/tsan.supp names the races of the tests' own making.
  stage "build (ThreadSanitizer, engine and volume tests)"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPX_TSAN=ON >/dev/null
  cmake --build build-tsan -j "$JOBS" --target test_engine test_volume pxtestserver
  stage "engine and volume tests under ThreadSanitizer"
  watch_tests 1770
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp \
     ctest --output-on-failure -j "$JOBS" --timeout 1800 "${LOAD_ARGS[@]}" -L 'engine|volume')
fi

if [ "${PX_SKIP_FUZZ:-0}" != 1 ] && [ -x scripts/fuzz.sh ]; then
  stage "fuzz (short runs)"
  bash scripts/fuzz.sh
fi

echo
echo "all test stages passed"
