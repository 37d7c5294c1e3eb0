#!/usr/bin/env bash
# Only the volume's upload gate (client/volume/UploadGate.cpp) sends content
# to the server or moves a name there: no other source of the volume, and
# none of the layers above it, calls the connection object's upload, copy or
# rename-or-move. Fails, naming the lines, when one does.
set -euo pipefail
root=${1:?usage: gate-fence.sh <source root>}
cd "$root"
found=$(grep -rnE '\b(chunkedUploadFile|uploadFile|renameOrMoveRemoteFile|copyRemoteFile)\s*\(' \
  client/volume client/shell client/windows | grep -v '^client/volume/UploadGate\.cpp:' || true)
if [ -n "$found" ]; then
  echo "gate-fence: only client/volume/UploadGate.cpp may upload, copy or move on the server:" >&2
  echo "$found" >&2
  exit 1
fi
grep -qE '\bchunkedUploadFile\s*\(' client/volume/UploadGate.cpp
grep -qE '\brenameOrMoveRemoteFile\s*\(' client/volume/UploadGate.cpp
echo "gate-fence: the upload gate is the volume's only way to upload or move on the server"
