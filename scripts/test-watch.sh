#!/usr/bin/env bash
# Watches the test programs ctest runs, for scripts/test.sh: a test program
# of this run (a descendant of the process that started the watch, or of
# RUN) still running AFTER seconds after its start (default 570, under
# ctest's 600 s per test case) is described once, into that program's own
# standard error,
# so that ctest shows the description with the test's output when it ends
# the test for its time-out:
#   - every thread: its name, state, kernel wait channel and kernel stack
#     (the stack where the system lets this script read it);
#   - the processes whose standard output or error is the same as the
#     program's (a child that outlives it keeps ctest waiting);
#   - the program's children.
# Test programs of other runs (other checkouts, another run of this one) are
# left alone. Runs until killed; reads only /proc.
#   scripts/test-watch.sh [AFTER [RUN]]
set -u
AFTER=${1:-570}
RUN=${2:-$PPID}
described=" "
others=" "   # programs of other runs, looked up once

# Whether process $1 descends from RUN (read without starting a program: on
# a loaded machine every program started here takes long).
ours() {
  local p=$1 key value parent
  while [ -n "$p" ] && [ "$p" -gt 1 ]; do
    [ "$p" = "$RUN" ] && return 0
    parent=
    while read -r key value; do
      if [ "$key" = "PPid:" ]; then parent=$value; break; fi
    done 2>/dev/null < "/proc/$p/status"
    p=$parent
  done
  return 1
}

describe() {
  local pid=$1 out task
  out=$(readlink "/proc/$pid/fd/2" 2>/dev/null) || return
  {
    echo
    echo "=== test-watch: $(cat "/proc/$pid/comm" 2>/dev/null) (pid $pid) has run for $2 s ==="
    tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null; echo
    for task in /proc/"$pid"/task/*; do
      echo "-- thread ${task##*/} $(cat "$task/comm" 2>/dev/null)" \
           "$(grep -m1 '^State' "$task/status" 2>/dev/null | tr -s '\t ' ' ')" \
           "wchan=$(cat "$task/wchan" 2>/dev/null)"
      sed 's/^/     /' "$task/stack" 2>/dev/null
    done
    echo "-- processes writing where it writes ($out):"
    for proc in /proc/[0-9]*; do
      [ "${proc#/proc/}" = "$pid" ] && continue
      for fd in 1 2; do
        if [ "$(readlink "$proc/fd/$fd" 2>/dev/null)" = "$out" ]; then
          echo "   ${proc#/proc/} (parent $(awk '/^PPid/ {print $2}' "$proc/status" 2>/dev/null))" \
               "$(tr '\0' ' ' < "$proc/cmdline" 2>/dev/null)"
          break
        fi
      done
    done
    echo "-- its children:"
    ps -o pid=,stat=,etimes=,args= --ppid "$pid" 2>/dev/null | sed 's/^/   /'
    echo "=== test-watch: end ==="
  } >> "/proc/$pid/fd/2" 2>/dev/null
}

while :; do
  for pid in $(pgrep -f '/tests/test_[a-z]+|/tests/fuzz/' 2>/dev/null); do
    case "$described$others" in *" $pid "*) continue ;; esac
    [ "$pid" != "$RUN" ] || continue
    if ! ours "$pid"; then others="$others$pid "; continue; fi
    age=$(ps -o etimes= -p "$pid" 2>/dev/null | tr -d ' ')
    [ -n "$age" ] && [ "$age" -ge "$AFTER" ] || continue
    describe "$pid" "$age"
    described="$described$pid "
  done
  sleep 5
done
