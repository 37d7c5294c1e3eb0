#!/usr/bin/env bash
# Only the volume's upload gate (client/volume/UploadGate.cpp) writes on the
# server: no other source of the client sends content there, copies, renames
# or moves a name there, removes a file or folder there or makes a folder
# there. Each source below client/ is read with its comments and its string
# and character literals blanked out, and the connector's writing calls are
# looked for as words anywhere in what is left: a call split over lines, one
# with a comment between the name and its "(", or a pointer to the member are
# found as well as a plain call. Fails, naming the lines, when one is found
# outside the gate.
#
# The one other writer is the engine's upload of the log the administrator
# asks for (client/engine/LogUpload.cpp, chunkedUploadFile only): the log is
# the client's own file, not the user's, and the engine lies below the volume.
set -euo pipefail
root=${1:?usage: gate-fence.sh <source root>}
cd "$root"
export FENCE_CALLS='chunkedUploadFile|uploadFile|renameOrMoveRemoteFile|renameRemoteFile|copyRemoteFile|deleteRemoteFile|deleteRemoteEntry|createRemoteFolder'
found=$(find client -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' -o -name '*.inl' \) \
          ! -path client/volume/UploadGate.cpp -print0 | sort -z | xargs -0 -r perl -0777 -ne '
  my $file = $ARGV;
  my $text = $_;
  # Comments and literals become blanks; line ends stay, so lines still count.
  $text =~ s{//[^\n]*|/\*.*?\*/|R"([^(\s]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'"'"'(?:\\.|[^'"'"'\\\n])*'"'"'}{
    (my $blank = $&) =~ s/[^\n]/ /g; $blank }gse;
  while ($text =~ /\b($ENV{FENCE_CALLS})\b/g) {
    my $name = $1;
    next if $file eq "client/engine/LogUpload.cpp" && $name eq "chunkedUploadFile";
    my $line = 1 + (substr($text, 0, $-[0]) =~ tr/\n//);
    print "$file:$line: $name\n";
  }')
if [ -n "$found" ]; then
  echo "gate-fence: only client/volume/UploadGate.cpp may upload, copy, move, remove or make folders on the server:" >&2
  echo "$found" >&2
  exit 1
fi
# The gate itself makes those calls (a fence around nothing proves nothing).
for call in chunkedUploadFile renameOrMoveRemoteFile deleteRemoteEntry createRemoteFolder; do
  if ! grep -qw "$call" client/volume/UploadGate.cpp; then
    echo "gate-fence: client/volume/UploadGate.cpp does not call $call" >&2
    exit 1
  fi
done
echo "gate-fence: the upload gate is the client's only way to upload, move, remove or make folders on the server"
