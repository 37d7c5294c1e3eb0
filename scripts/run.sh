#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the client and runs its main job:
# the bundled test server with a demo profile and demo files, and the client
# signed in to it with the volume mounted at build/demo/mnt.
#
# Stop it with Ctrl-C in this terminal, or `kill -TERM $(cat build/demo/wendrix.pid)`:
# the client unmounts and exits, then the server (and the virtual display,
# when one was started) go too.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ ! -x build/client/wendrix ]; then
  echo "run: the client program is not built yet; the libraries and tests are." >&2
  exit 1
fi

DEMO=$ROOT/build/demo
rm -rf "$DEMO/server" "$DEMO/home"
mkdir -p "$DEMO/server" "$DEMO/home" "$DEMO/mnt"
# The demo keeps its settings, cache and log in a home of its own.
export HOME=$DEMO/home XDG_DATA_HOME=$DEMO/home/.local/share XDG_CONFIG_HOME=$DEMO/home/.config
export TMPDIR=$DEMO

SERVER_PID= XVFB_PID= CLIENT_PID=
cleanup() {
  if [ -n "$CLIENT_PID" ] && kill -0 "$CLIENT_PID" 2>/dev/null; then
    kill -TERM "$CLIENT_PID" 2>/dev/null || true
    wait "$CLIENT_PID" 2>/dev/null || true
  fi
  [ -n "$SERVER_PID" ] && kill -TERM "$SERVER_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill -TERM "$XVFB_PID" 2>/dev/null || true
  rm -f "$DEMO/wendrix.pid"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The test server on a free loopback port.
setsid build/testserver/pxtestserver --root "$DEMO/server" --port-file "$DEMO/ports" --quiet &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$DEMO/ports" ] && break; sleep 0.1; done
PORT=$(sed -n 's/^http=//p' "$DEMO/ports")
URL=http://127.0.0.1:$PORT
ctl() { curl -fsS "$URL/__control/$1" "${@:2}" >/dev/null; }
ctl profile/add --data-urlencode name=demo --data-urlencode password=demo
ctl "file/put?path=/demo/Welcome.txt" --data-binary "Welcome to the demo drive."$'\n'
ctl "file/put?path=/demo/Projects/plan.txt" --data-binary "1. Mount the drive"$'\n'"2. Open this file"$'\n'
ctl "file/put?path=/demo/Photos/readme.txt" --data-binary "Photos go here."$'\n'

# The client reads config.xml from its own folder; store the demo sign-in
# the way the sign-in window does, so it mounts at once.
cat > build/client/config.xml <<XML
<?xml version="1.0" encoding="UTF-8"?>
<wendrix>
  <config>
    <url>$URL</url>
    <profile>demo</profile>
    <mountpoint>$DEMO/mnt</mountpoint>
    <openexploreronstartup>0</openexploreronstartup>
  </config>
</wendrix>
XML
echo demo | build/tools/pxstorelogin --url "$URL" --profile demo --mountpoint "$DEMO/mnt"

if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 99 -1 20); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { DISPLAY=:$n; break; }
  done
  setsid Xvfb "$DISPLAY" -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
fi

setsid build/client/wendrix "$@" &
CLIENT_PID=$!
echo "$CLIENT_PID" > "$DEMO/wendrix.pid"
echo "run: server $URL (profile demo / demo); volume at $DEMO/mnt; log in $XDG_DATA_HOME/Pexoria/Wendrix/data/"
for _ in $(seq 100); do grep -qs " $DEMO/mnt " /proc/mounts && break; sleep 0.2; done
ls "$DEMO/mnt" >/dev/null 2>&1 && ls "$DEMO/mnt/My Files" 2>/dev/null | sed 's/^/run:   My Files\//' || true
echo "run: stop with Ctrl-C (or kill -TERM $CLIENT_PID)"
wait "$CLIENT_PID"
