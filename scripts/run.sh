#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the client and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/client/wendrix ]; then
  exec build/client/wendrix "$@"
fi
echo "run: the client program is not built yet; the libraries and tests are." >&2
