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
#
# The whole check is one process: a busy machine is slow to start each one,
# and the self-test runs the fence many times.
set -euo pipefail
root=${1:?usage: gate-fence.sh <source root>}
cd "$root"
export FENCE_CALLS='chunkedUploadFile|uploadFile|renameOrMoveRemoteFile|renameRemoteFile|copyRemoteFile|deleteRemoteFile|deleteRemoteEntry|createRemoteFolder'
exec perl - <<'PERL'
use strict;
use warnings;
use File::Find;

my $gatePath = "client/volume/UploadGate.cpp";
-d "client" or die "gate-fence: no client folder to read\n";
my @files;
find({ no_chdir => 1, wanted => sub {
  push @files, $File::Find::name if /\.(?:cpp|cc|h|hpp|inl)\z/ && (lstat $_) && -f _;
} }, "client");

my ($gate, @found) = ("");
for my $file (sort @files) {
  open(my $in, "<", $file) or die "gate-fence: cannot read $file: $!\n";
  my $text = do { local $/; <$in> };
  close $in;
  if ($file eq $gatePath) { $gate = $text; next; }
  # Comments and literals become blanks; line ends stay, so lines still count.
  $text =~ s{//[^\n]*|/\*.*?\*/|R"([^(\s]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'}{
    (my $blank = $&) =~ s/[^\n]/ /g; $blank }gse;
  while ($text =~ /\b($ENV{FENCE_CALLS})\b/g) {
    my $name = $1;
    next if $file eq "client/engine/LogUpload.cpp" && $name eq "chunkedUploadFile";
    my $line = 1 + (substr($text, 0, $-[0]) =~ tr/\n//);
    push @found, "$file:$line: $name";
  }
}
if (@found) {
  print STDERR "gate-fence: only $gatePath may upload, copy, move, remove or make folders on the server:\n";
  print STDERR "$_\n" for @found;
  exit 1;
}
# The gate itself makes those calls (a fence around nothing proves nothing).
for my $call (qw(chunkedUploadFile renameOrMoveRemoteFile deleteRemoteEntry createRemoteFolder)) {
  next if $gate =~ /\b\Q$call\E\b/;
  print STDERR "gate-fence: $gatePath does not call $call\n";
  exit 1;
}
print "gate-fence: the upload gate is the client's only way to upload, move, remove or make folders on the server\n";
PERL
