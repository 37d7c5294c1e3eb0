#!/usr/bin/env bash
# The fence (gate-fence.sh) fed small trees of its own: one whose only
# writing calls are the gate's (and words in comments and strings) passes;
# each tree with one writing call outside the gate, however laid out, fails
# and names the file. Every call that writes on the server is planted outside
# the gate in turn: the list below is kept apart from the fence's own, so a
# call dropped from the fence's list is a tree the fence lets through.
set -uo pipefail
fence=${1:?usage: gate-fence-selftest.sh <gate-fence.sh> <connector/Network.h>}
connector=${2:?usage: gate-fence-selftest.sh <gate-fence.sh> <connector/Network.h>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A tree whose gate makes every call the fence asks of it, and whose other
# sources only mention the calls in comments and strings.
make_tree() {
  mkdir -p "$1/client/volume" "$1/client/engine" "$1/client/shell"
  printf '%s\n' 'void gate(Connector* c) {' \
    '  c->chunkedUploadFile(a, b);' \
    '  c->renameOrMoveRemoteFile(a, b, false);' \
    '  c->deleteRemoteEntry(a, b);' \
    '  c->createRemoteFolder(a, b);' \
    '}' >"$1/client/volume/UploadGate.cpp"
  printf '%s\n' '// The gate calls renameRemoteFile( and createRemoteFolder( for us.' \
    '/* deleteRemoteFile(a, b); uploadFile */' \
    'const char* text = "copyRemoteFile(a, b) goes through the gate";' \
    'const char* raw = R"x(renameOrMoveRemoteFile(")x";' \
    "char quote = '\"'; int made = makeFolder(a, b);" >"$1/client/volume/Other.cpp"
  printf '%s\n' 'bool sendLog(Connector* c) { return c->chunkedUploadFile(folder, log, error); }' \
    >"$1/client/engine/LogUpload.cpp"
}

# judge <tree> <name> <0|1> [file content for client/<file>]: the case's
# verdict, "ok" or "FAIL" first.
judge() {
  local tree=$1 name=$2 want=$3 file=${4:-} content=${5:-}
  make_tree "$tree"
  [ -n "$file" ] && printf '%s\n' "$content" >"$tree/client/$file"
  local out rc
  out=$(bash "$fence" "$tree" 2>&1)
  rc=$?
  if [ "$want" = 0 ] && [ "$rc" != 0 ]; then
    echo "FAIL $name: the fence refused a tree without writing calls outside the gate:"
    echo "$out"
  elif [ "$want" = 1 ] && { [ "$rc" = 0 ] || [[ $out != *"client/$file"* ]]; }; then
    echo "FAIL $name: the fence passed (or did not name client/$file), status $rc:"
    echo "$out"
  else
    echo "ok   $name"
  fi
}

# expect <name> <0|1> [file content for client/<file>]: the case is judged
# beside the others, in a tree of its own (each case starts a few programs,
# and a busy machine is slow to start each; at once, the cases wait for it
# together rather than one after the other).
cases=0
expect() {
  cases=$((cases + 1))
  judge "$work/tree$cases" "$@" >"$work/verdict$cases" 2>&1 &
}

expect "only the gate writes" 0

# Every call of the connector that sends content to the server, copies,
# renames or moves a name there, removes a file or folder there or makes a
# folder there; and any other call the fence names.
writing_calls="chunkedUploadFile uploadFile renameOrMoveRemoteFile renameRemoteFile copyRemoteFile
               deleteRemoteFile deleteRemoteEntry createRemoteFolder"
declared=
IFS= read -r -d '' declared <"$connector" || true
for call in $writing_calls; do
  if ! [[ $declared =~ (^|[^[:alnum:]_])$call\( ]]; then
    echo "FAIL the connector ($connector) declares no $call: the list of writing calls is out of date" >&2
    failures=$((failures + 1))
  fi
done
named=$(sed -n "s/^export FENCE_CALLS='\(.*\)'$/\1/p" "$fence" | tr '|' ' ')
[ -n "$named" ] || { echo "FAIL the fence's list of calls (FENCE_CALLS) was not found in $fence" >&2; failures=$((failures + 1)); }
for call in $(printf '%s\n' $writing_calls $named | sort -u); do
  expect "$call outside the gate" 1 volume/Planted.cpp "int p(C* c) { return c->$call(a, b) ? 0 : 1; }"
done
expect "a rename outside the gate" 1 volume/Rename.cpp 'int r(C* c) { return c->renameRemoteFile(f, n, m); }'
expect "a call split over lines" 1 volume/TreeOps.cpp 'int m(C* c) {
  return c->
      createRemoteFolder
      (name, parent);
}'
expect "a comment between the name and its parenthesis" 1 shell/Commands.cpp 'void d(C& c) { c.deleteRemoteFile /* why */ (f, n); }'
expect "a pointer to the member" 1 volume/Send.cpp 'auto send = &Quovan::QuovanConnector::uploadFile;'
expect "a header" 1 volume/Inline.h 'inline bool copy(C* c) { return c->copyRemoteFile(a, b, d); }'
expect "the engine beside its log upload" 1 engine/LogUpload.cpp 'bool sendLog(C* c) { return c->chunkedUploadFile(f, l, e) && c->deleteRemoteEntry(f, n) != 0; }'
expect "a gate that writes nothing" 1 volume/UploadGate.cpp 'void gate() {}'

wait
for ((n = 1; n <= cases; ++n)); do
  verdict=
  IFS= read -r -d '' verdict <"$work/verdict$n" || true
  if [[ $verdict == ok* ]]; then
    printf '%s' "$verdict"
  else
    printf '%s' "${verdict:-FAIL case $n gave no verdict
}" >&2
    failures=$((failures + 1))
  fi
done
if [ "$failures" != 0 ]; then
  echo "gate-fence-selftest: $failures case(s) failed" >&2
  exit 1
fi
echo "gate-fence-selftest: every case as expected"
