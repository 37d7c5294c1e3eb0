#!/usr/bin/env bash
# Checks the lock annotations (platform/ThreadSafety.h) of the connector, the
# model, the engine and the volume with clang's thread-safety analysis: each
# of their sources is compiled with clang, syntax only, and any
# -Wthread-safety or -Wthread-safety-beta finding fails the run. Nothing is
# linked; the compile commands come from a clang configuration of the tree in
# build-tsa.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
FOLDERS=(connector client/model client/engine client/volume)

if ! command -v clang++ >/dev/null 2>&1; then
  echo "thread-safety: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPX_BUILD_GUI=OFF -DBUILD_TESTING=OFF >/dev/null
# The include roots of the layers are links made at configure time; the
# generated headers, if any, come with the libraries' own build steps.
python3 - "$PWD" "${FOLDERS[@]}" >build-tsa/thread-safety.commands <<'PY'
import json, os, shlex, sys
root, folders = sys.argv[1], sys.argv[2:]
for entry in json.load(open(os.path.join(root, "build-tsa", "compile_commands.json"))):
    source = os.path.relpath(entry["file"], root)
    if not any(source.startswith(f + "/") for f in folders):
        continue
    args = shlex.split(entry["command"])
    # Drop the output: the compile stops after the analysis.
    if "-o" in args:
        i = args.index("-o")
        del args[i:i + 2]
    args += ["-fsyntax-only", "-Wthread-safety", "-Wthread-safety-beta", "-Werror=thread-safety", "-Werror=thread-safety-beta", "-Wno-unused-command-line-argument"]
    print(entry["directory"] + "\t" + shlex.join(args))
PY
count=$(wc -l <build-tsa/thread-safety.commands)
[ "$count" -gt 0 ] || { echo "thread-safety: no sources found" >&2; exit 1; }
# Each line: the folder to compile in, a tab, the command.
failed=0
tr '\n' '\0' <build-tsa/thread-safety.commands |
  xargs -0 -P "$JOBS" -n 1 sh -c 'cd "${1%%	*}" && eval "${1#*	}"' sh || failed=1
if [ "$failed" != 0 ]; then
  echo "thread-safety: the analysis found lock misuse (above)" >&2
  exit 1
fi
echo "thread-safety: $count sources of ${FOLDERS[*]} pass the analysis"
