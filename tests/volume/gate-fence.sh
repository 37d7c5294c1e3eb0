#!/usr/bin/env bash
# Only the volume's upload gate (client/volume/UploadGate.cpp) sends content
# to the server, moves a name there or removes a file or folder there: no
# other source of the volume, and none of the layers above it, calls the
# connection object's upload, copy, rename-or-move or delete. Fails, naming
# the lines, when one does.
set -euo pipefail
root=${1:?usage: gate-fence.sh <source root>}
cd "$root"
calls='\b(chunkedUploadFile|uploadFile|renameOrMoveRemoteFile|copyRemoteFile|deleteRemoteFile|deleteRemoteEntry)\s*\('
found=$(grep -rnE "$calls" client/volume client/shell client/windows | grep -v '^client/volume/UploadGate\.cpp:' || true)
if [ -n "$found" ]; then
  echo "gate-fence: only client/volume/UploadGate.cpp may upload, copy, move or delete on the server:" >&2
  echo "$found" >&2
  exit 1
fi
grep -qE '\bchunkedUploadFile\s*\(' client/volume/UploadGate.cpp
grep -qE '\brenameOrMoveRemoteFile\s*\(' client/volume/UploadGate.cpp
grep -qE '\bdeleteRemoteEntry\s*\(' client/volume/UploadGate.cpp
echo "gate-fence: the upload gate is the volume's only way to upload, move or delete on the server"
