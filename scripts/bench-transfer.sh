#!/usr/bin/env bash
# Builds the project (Release) and runs the transfer benchmark: the client's
# download and chunked upload of 1 MiB, 100 MiB and 1 GiB files against the
# test server on loopback, side by side with curl. Extra arguments go to the
# benchmark (e.g. --sizes 1,100 --reps 3 --tmp /var/tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v curl >/dev/null || { echo "bench-transfer: curl is required" >&2; exit 1; }
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "$(nproc)" --target transfer_bench pxtestserver
# Files (sources, the server's folders, downloaded copies) live in memory when
# possible, so the figures measure the transfers, not the disk's write-back.
# PX_BENCH_TMPDIR overrides the place.
if [ -n "${PX_BENCH_TMPDIR:-}" ]; then
  export TMPDIR="$PX_BENCH_TMPDIR"
elif [ -d /dev/shm ] && [ -w /dev/shm ] && \
     [ "$(df -Pk /dev/shm | awk 'NR==2 {print $4}')" -gt $((6 * 1024 * 1024)) ]; then
  export TMPDIR=/dev/shm
fi
echo "bench-transfer: files in ${TMPDIR:-/tmp}"
exec build-bench/bench/transfer_bench "$@"
