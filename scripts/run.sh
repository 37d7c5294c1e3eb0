#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the client and runs its main job:
# the bundled test server with a demo profile and demo files, served over
# HTTPS, and the client signed in to it with the volume mounted at
# build/demo/mnt.
#
#   bash scripts/run.sh [CLIENT OPTIONS]   run until Ctrl-C
#   bash scripts/run.sh --check            start, list the demo files through
#                                          the volume, stop; the exit status
#                                          says whether they were all there
#
# Runs any number of times in a row. Everything the demo needs lives under
# build/demo/: a copy of the program folder of its own (app/, with the demo's
# configuration and the demo certificate authority as the client's CA file),
# the server's files, a home folder for the client's settings, cache and log,
# and the certificate authority, made at the first run and kept. The built
# program in build/client is left as it was built.
#
# Stop it with Ctrl-C in this terminal, or `kill -TERM $(cat build/demo/wendrix.pid)`:
# the client unmounts and exits, then the server (and the virtual display,
# when one was started) go too.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

CHECK=0
if [ "${1:-}" = "--check" ]; then
  CHECK=1
  shift
fi

say() { echo "run: $*"; }
fail() { echo "run: $*" >&2; exit 1; }

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what the demo runs: the client with its translations, the test server
# and the sign-in tool. The test programs are built by scripts/test.sh.
cmake --build build -j "$(nproc)" --target wendrix px_translations pxtestserver pxstorelogin
[ -x build/client/wendrix ] || fail "the client program was not built"

DEMO=$ROOT/build/demo
MNT=$DEMO/mnt
APP=$DEMO/app
CA=$DEMO/ca
mkdir -p "$DEMO"

mounted() { grep -qs " $MNT fuse" /proc/mounts; }
unmount_stale() {
  if mounted; then
    fusermount -u -z "$MNT" 2>/dev/null || fusermount3 -u -z "$MNT" 2>/dev/null || true
  fi
}

# A demo still running from an earlier call is stopped first, the way Ctrl-C
# stops it, so this run starts from a clean state.
if [ -s "$DEMO/wendrix.pid" ]; then
  old=$(cat "$DEMO/wendrix.pid")
  if [ -n "$old" ] && [ "$(readlink "/proc/$old/exe" 2>/dev/null)" = "$APP/wendrix" ]; then
    say "stopping the demo client still running from an earlier run ($old)"
    kill -TERM "$old" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$old" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$DEMO/wendrix.pid"
fi
# A run that was killed hard can leave its volume mounted.
unmount_stale

rm -rf "$DEMO/server" "$DEMO/home" "$APP" "$DEMO/ports" "$DEMO/run"
mkdir -p "$DEMO/server" "$DEMO/home" "$MNT" "$APP" "$CA"
mkdir -m 0700 "$DEMO/run"

# The demo's certificate authority: made once, kept for later runs. The
# server's certificate (127.0.0.1 and localhost) is made again when missing
# or about to expire.
if [ ! -s "$CA/ca.pem" ] || [ ! -s "$CA/ca.key" ] || ! openssl x509 -in "$CA/ca.pem" -noout -checkend 86400 >/dev/null 2>&1; then
  say "making the demo certificate authority in $CA"
  rm -f "$CA"/*
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
     -keyout "$CA/ca.key" -out "$CA/ca.pem" -days 3650 -subj "/CN=Wendrix demo CA" \
     -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null)
fi
if [ ! -s "$CA/server.pem" ] || ! openssl x509 -in "$CA/server.pem" -noout -checkend 86400 >/dev/null 2>&1 \
   || ! openssl verify -CAfile "$CA/ca.pem" "$CA/server.pem" >/dev/null 2>&1; then
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
     -keyout "$CA/server.key" -out "$CA/server.pem" -days 365 -subj "/CN=127.0.0.1" \
     -CA "$CA/ca.pem" -CAkey "$CA/ca.key" \
     -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -addext "basicConstraints=CA:FALSE" \
     -addext "extendedKeyUsage=serverAuth" 2>/dev/null)
fi

# The demo's own program folder: the built program and its resources, the
# demo's configuration and the demo CA as the client's CA file.
cp build/client/wendrix build/client/NetworkDrive-64.png "$APP/"
[ -f build/client/translationsdc.zip ] && cp build/client/translationsdc.zip "$APP/"
cp "$CA/ca.pem" "$APP/clientca.pem"

# The demo keeps its settings, cache, log and single-instance lock in folders
# of its own.
export HOME=$DEMO/home XDG_DATA_HOME=$DEMO/home/.local/share XDG_CONFIG_HOME=$DEMO/home/.config
export XDG_RUNTIME_DIR=$DEMO/run TMPDIR=$DEMO

SERVER_PID= XVFB_PID= TRAY_PID= CLIENT_PID=
cleanup() {
  trap '' INT TERM
  if [ -n "$CLIENT_PID" ] && kill -0 "$CLIENT_PID" 2>/dev/null; then
    # The client unmounts its volume itself and exits.
    kill -TERM "$CLIENT_PID" 2>/dev/null || true
    for _ in $(seq 150); do kill -0 "$CLIENT_PID" 2>/dev/null || break; sleep 0.1; done
  fi
  for pid in $TRAY_PID $SERVER_PID $XVFB_PID; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$DEMO/wendrix.pid"
}
trap cleanup EXIT
trap 'echo; exit 130' INT
trap 'exit 143' TERM

# The test server on free loopback ports, HTTPS with the demo certificate.
setsid build/testserver/pxtestserver --root "$DEMO/server" --port-file "$DEMO/ports" --quiet \
  --cert "$CA/server.pem" --key "$CA/server.key" &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -qs '^https=' "$DEMO/ports" && break
  kill -0 "$SERVER_PID" 2>/dev/null || fail "the test server did not start"
  sleep 0.1
done
PORT=$(sed -n 's/^https=//p' "$DEMO/ports" 2>/dev/null)
[ -n "$PORT" ] || fail "the test server wrote no HTTPS port"
URL=https://127.0.0.1:$PORT
ctl() { curl -fsS --cacert "$CA/ca.pem" "$URL/__control/$1" "${@:2}" >/dev/null; }
ctl profile/add --data-urlencode name=demo --data-urlencode password=demo
ctl "file/put?path=/demo/Welcome.txt" --data-binary "Welcome to the demo drive."$'\n'
ctl "file/put?path=/demo/Projects/plan.txt" --data-binary "1. Mount the drive"$'\n'"2. Open this file"$'\n'
ctl "file/put?path=/demo/Photos/readme.txt" --data-binary "Photos go here."$'\n'

cat > "$APP/config.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<wendrix>
  <config>
    <url>$URL</url>
    <profile>demo</profile>
    <mountpoint>$MNT</mountpoint>
    <openexploreronstartup>0</openexploreronstartup>
  </config>
</wendrix>
XML
# The password is stored the way the sign-in window stores it, so the client
# signs in and mounts at once.
echo demo | build/tools/pxstorelogin --url "$URL" --profile demo --mountpoint "$MNT"

# Without a desktop: a virtual display with a status bar for the icon.
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 99 -1 20); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { DISPLAY=:$n; break; }
  done
  export DISPLAY
  setsid Xvfb "$DISPLAY" -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
  setsid trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
  TRAY_PID=$!
  export NO_AT_BRIDGE=1
  say "no DISPLAY: the client runs on the virtual display $DISPLAY, which is not seen;" \
      "to watch it: x11vnc -display $DISPLAY -localhost, then a VNC viewer on localhost:5900"
fi

# The client's console output goes to a file; its log is in the data folder.
(cd "$APP" && exec setsid ./wendrix "$@" >"$DEMO/wendrix.out") &
CLIENT_PID=$!
echo "$CLIENT_PID" > "$DEMO/wendrix.pid"
say "server $URL (profile demo / demo); volume at $MNT; log in $XDG_DATA_HOME/Pexoria/Wendrix/data/"
for _ in $(seq 100); do
  mounted && break
  kill -0 "$CLIENT_PID" 2>/dev/null || fail "the client ended before it mounted the volume; see its log"
  sleep 0.2
done
mounted || fail "the volume was not mounted at $MNT"

# The top folders appear once the volume's root has been listed.
listing=
for _ in $(seq 50); do
  ls "$MNT" >/dev/null 2>&1 || true
  if [ -d "$MNT/My Files" ]; then
    listing=$(cd "$MNT/My Files" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort) || true
    break
  fi
  sleep 0.2
done
printf '%s\n' "$listing" | sed '/^$/d; s|^|run:   My Files/|'
if [ "$CHECK" = 1 ]; then
  for f in Welcome.txt Projects/plan.txt Photos/readme.txt; do
    printf '%s\n' "$listing" | grep -qx "$f" || fail "check: My Files/$f is missing from the volume"
  done
  [ "$(cat "$MNT/My Files/Welcome.txt")" = "Welcome to the demo drive." ] || fail "check: Welcome.txt reads wrong"
  say "check: the demo files are on the volume; stopping"
  exit 0
fi
say "stop with Ctrl-C (or kill -TERM $CLIENT_PID)"
wait "$CLIENT_PID" || true
