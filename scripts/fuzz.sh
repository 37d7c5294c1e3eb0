#!/usr/bin/env bash
# Short libFuzzer runs of the input readers (XML replies, property lists, the
# zip archive, PO catalogues). Builds them with clang in build-fuzz, runs each
# for a few seconds on a scratch copy of its seed corpus, and fails on any
# crash, sanitizer report or leak. Set PX_FUZZ_SECONDS to change the length.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_PER_TARGET=${PX_FUZZ_SECONDS:-20}
TARGETS=(xml_reply plist zip_archive po_catalogue)

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPX_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${TARGETS[@]/#/fuzz_}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pxfuzz.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=0
pids=()
for t in "${TARGETS[@]}"; do
  mkdir -p "$WORK/$t/corpus" "$WORK/$t/artifacts"
  cp -R "tests/fuzz/corpus/$t/." "$WORK/$t/corpus/"
  # The targets run side by side; each one is single-threaded.
  (cd "$WORK/$t" && TMPDIR="$WORK/$t" "$ROOT/build-fuzz/tests/fuzz/fuzz_$t" \
     -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
     -artifact_prefix="$WORK/$t/artifacts/" corpus >"$WORK/$t/log" 2>&1) &
  pids+=($!)
done
for i in "${!TARGETS[@]}"; do
  t=${TARGETS[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $t: ok ($(grep -Eo 'Done [0-9]+ runs' "$WORK/$t/log" | tail -1))"
  else
    echo "fuzz $t: FAILED" >&2
    tail -n 60 "$WORK/$t/log" >&2
    for a in "$WORK/$t/artifacts"/*; do
      [ -e "$a" ] || continue
      mkdir -p "$ROOT/build-fuzz/crashes/$t"
      cp "$a" "$ROOT/build-fuzz/crashes/$t/"
      echo "  kept $(basename "$a") in build-fuzz/crashes/$t/" >&2
    done
    failed=1
  fi
done
exit $failed
