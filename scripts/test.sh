#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test:
#   1. the normal build under ctest, then the main command run twice, and the
#      lock annotations checked by clang's thread-safety analysis,
#   2. the same tests built with AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the engine's tests built with ThreadSanitizer,
#   4. short fuzz runs of the input readers over their seed corpora.
# Exits non-zero on the first failing stage.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

bash scripts/install-deps.sh

stage() { echo; echo "=== $* ==="; }

stage "build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"

stage "tests"
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 600)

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
  (cd build-asan && ctest --output-on-failure -j "$JOBS" --timeout 900)
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if [ "${PX_SKIP_TSAN:-0}" != 1 ]; then
  # Only the engine's tests: they replace the connection object and session
  # state while other threads use them, which is what ThreadSanitizer checks.
  stage "build (ThreadSanitizer, engine tests)"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPX_TSAN=ON >/dev/null
  cmake --build build-tsan -j "$JOBS" --target test_engine pxtestserver
  stage "engine tests under ThreadSanitizer"
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
     ctest --output-on-failure -j "$JOBS" --timeout 600 -L engine)
fi

if [ "${PX_SKIP_FUZZ:-0}" != 1 ] && [ -x scripts/fuzz.sh ]; then
  stage "fuzz (short runs)"
  bash scripts/fuzz.sh
fi

echo
echo "all test stages passed"
