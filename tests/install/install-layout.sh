#!/usr/bin/env bash
# The installed layout: `cmake --install` into a fresh prefix puts the
# program, its resources, the desktop entry and the icon in their places, and
# the installed program starts from there with its resources (translations,
# status-bar image) found under share/. Two installs from the same build into
# two prefixes (one holding a blank) each get a desktop entry that starts
# their own program.
#   install-layout.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$1
ENTRY_WRITER=$2/cmake/WriteDesktopEntry.cmake
ENTRY_TEMPLATE=$2/client/resources/wendrix.desktop.in
T=$(mktemp -d)
XVFB= CLIENT=
cleanup() {
  [ -n "$CLIENT" ] && kill -TERM "$CLIENT" 2>/dev/null && wait "$CLIENT" 2>/dev/null || true
  [ -n "$XVFB" ] && kill -TERM "$XVFB" 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$LOG" ] && tail -40 "$LOG" >&2; exit 1; }
LOG=$T/none

cmake --install "$BUILD" --prefix "$T/prefix" >/dev/null
P=$T/prefix
for f in bin/wendrix share/wendrix/translationsdc.zip share/wendrix/NetworkDrive-64.png share/wendrix/config.xml \
         share/applications/wendrix.desktop share/icons/hicolor/64x64/apps/wendrix.png; do
  [ -e "$P/$f" ] || fail "$f not installed"
done
[ -x "$P/bin/wendrix" ] || fail "bin/wendrix is not executable"
# The program a desktop entry starts, read as the entry format reads Exec: a
# %% is a literal %, a backslash written twice stands for one (the string
# step), and a quoted argument loses its quotes and the backslash before
# " ` $ and \ (the command-line step).
entry_program() {
  local value
  value=$(sed -n 's/^Exec=//p' "$1")
  [ "$(printf '%s\n' "$value" | wc -l)" = 1 ] || fail "$1 has not exactly one Exec line"
  if printf '%s' "$value" | sed 's/%%//g' | grep -q '%'; then fail "$1: a lone % in Exec is a field code: $value"; fi
  value=$(printf '%s' "$value" | sed -e 's/%%/%/g' -e 's/\\\\/\\/g')
  if [[ $value == \"*\" ]]; then
    value=${value:1:${#value}-2}
    value=$(printf '%s' "$value" | sed -e 's/\\\(["`$\\]\)/\1/g')
  fi
  printf '%s' "$value"
}
# Prefixes with a blank, a % and the quoting characters: each entry starts
# the program of its own install.
P2="$T/second prefix"
P3="$T/my 100%"
P5="$T/q\"uo\`te\$d"
for prefix in "$P2" "$P3" "$P5"; do
  cmake --install "$BUILD" --prefix "$prefix" >/dev/null
done
for prefix in "$P" "$P2" "$P3" "$P5"; do
  program=$(entry_program "$prefix/share/applications/wendrix.desktop")
  [ "$program" = "$prefix/bin/wendrix" ] || fail "the entry under $prefix starts '$program'"
  [ -x "$program" ] || fail "the entry under $prefix names no program"
done
grep -q '^Exec="'"$P2"'/bin/wendrix"$' "$P2/share/applications/wendrix.desktop" || fail "a path with a blank is not quoted"
grep -qF 'Exec="'"$T"'/my 100%%/bin/wendrix"' "$P3/share/applications/wendrix.desktop" || fail "a % is not doubled"
# A backslash in the prefix: cmake's install refuses such a folder itself,
# so the entry's writer is run alone, as the install runs it.
P4="$T/back\\slash"
cmake -DPX_ENTRY_TEMPLATE="$ENTRY_TEMPLATE" -DPX_ENTRY_FILE="$T/backslash.desktop" -DPX_ENTRY_BINDIR=bin \
  -DCMAKE_INSTALL_PREFIX="$P4" -P "$ENTRY_WRITER" || fail "the entry's writer failed for a prefix with a backslash"
program=$(entry_program "$T/backslash.desktop")
[ "$program" = "$P4/bin/wendrix" ] || fail "the entry under $P4 starts '$program'"
grep -qF 'Exec="'"$T"'/back\\\\slash/bin/wendrix"' "$T/backslash.desktop" || fail "a backslash is not written as four"
grep -q '^Icon=wendrix$' "$P/share/applications/wendrix.desktop" || fail "desktop entry names no icon"
# The shipped configuration keeps the log at information level; this test
# reads a trace line (the loaded catalogue), so its copy asks for trace.
grep -q '<loglevel>information</loglevel>' "$P/share/wendrix/config.xml" || fail "config.xml sets no information level"
sed -i 's|<loglevel>information</loglevel>|<loglevel>trace</loglevel>|' "$P/share/wendrix/config.xml"
# Nothing but the program in bin.
[ "$(ls "$P/bin")" = wendrix ] || fail "bin holds more than the program: $(ls "$P/bin")"

# The installed program, started with a home of its own and no settings:
# it shows its sign-in window, with its resources found.
export HOME=$T/home XDG_DATA_HOME=$T/home/.local/share XDG_CONFIG_HOME=$T/home/.config XDG_RUNTIME_DIR=$T/run
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
exec 3< <(Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 2>/dev/null)
XVFB=$!
read -r -t 20 n <&3 || fail "Xvfb did not start"
export DISPLAY=:$n NO_AT_BRIDGE=1
PROGRAM=$(entry_program "$P/share/applications/wendrix.desktop")
(cd / && exec "$PROGRAM" >"$T/out" 2>&1) &
CLIENT=$!
LOG=$XDG_DATA_HOME/Pexoria/Wendrix/data/Wendrix.log
for _ in $(seq 200); do
  grep -qs "Support URL" "$LOG" && break
  kill -0 "$CLIENT" 2>/dev/null || fail "the installed program ended: $(cat "$T/out")"
  sleep 0.1
done
grep -qs "Support URL" "$LOG" || fail "the installed program did not finish its start-up"
! grep -q "Failed to load translations" "$LOG" || fail "translations not found from the installed layout"
grep -q "Loaded Po File english.po" "$LOG" || fail "the english catalogue was not loaded"
! grep -q "Icon Not found" "$LOG" "$T/out" || fail "status-bar image not found from the installed layout"
echo "installed layout OK"
