#!/usr/bin/env bash
# What a wrapper script hands over to quorvel with `exec` is never ended,
# and never even looked at, whatever its environment shows: a `tee` and a
# job started with an empty environment (`env -i`), and a job that its own
# user may not look at (as a set-group-ID program is not). quorvel knows
# them as inherited from the moment it starts, so they cost nothing per
# request: an environment that read as nothing once kept each request
# waiting for it. strace counts the reads of their environments. Tried as
# root and as a normal user.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"
export QUORVEL

. "$(dirname "$0")/lib/checks.sh"
start_work INHERITED_ENVIRONMENTS
umask 022

wrapper='exec > >(env -i tee run.log)
echo $! >tee.pid
env -i sleep 300 &
echo $! >sleep.pid
python3 -c "import ctypes, time; ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); time.sleep(300)" &
echo $! >hidden.pid
echo $$ >quorvel.pid
exec "$QUORVEL" run'

# traced NAME [RUNNER...]: runs the wrapper under strace, as RUNNER makes it
# run, and checks what became of the processes it handed over.
traced() {
  local name=$1
  shift
  local dir=$work/${name// /-}
  mkdir -p "$dir"
  two_requests "$dir"
  if [[ $# -gt 0 ]]; then
    chmod 755 "$work"
    chown -R 4242:4242 "$dir"
  fi
  # LeakSanitizer, in a sanitizer build, cannot work under a tracer.
  (cd "$dir" && exec env "$token" QUORVEL_WATCH_DIR="$dir/journal" LOCALAPPDATA="$dir/state" \
    APPDATA="$dir/config" ASAN_OPTIONS=detect_leaks=0 \
    "$@" strace -f -q -e trace=openat -o opens.log bash -c "$wrapper") >"$dir/wrapper.out" \
    2>"$dir/wrapper.err" </dev/null &
  local tracer=$! give_up=$((SECONDS + 120)) quorvel=
  # strace stays as long as a job it traces does: the run is over once
  # quorvel is gone (strace waits for it at once).
  while ((SECONDS < give_up)) && kill -0 "$tracer" 2>/dev/null; do
    quorvel=$(cat "$dir/quorvel.pid" 2>/dev/null)
    [[ -n $quorvel && ! $(cut -d' ' -f3 "/proc/$quorvel/stat" 2>/dev/null) =~ ^[^Z] ]] && break
    sleep 0.1
  done
  local what pid
  for what in tee sleep hidden; do
    pid=$(cat "$dir/$what.pid" 2>/dev/null)
    if [[ -z $pid ]]; then
      fail "$name: the wrapper did not start its $what"
      continue
    fi
    kill -0 "$pid" 2>/dev/null || [[ $what == tee ]] || fail "$name: the inherited $what did not outlive quorvel"
  done
  # The wrapper's own shell would end its jobs; tee then reads the end of
  # its input, and strace ends with the last of them, its log complete.
  for what in sleep hidden; do
    pid=$(cat "$dir/$what.pid" 2>/dev/null) && kill "$pid" 2>/dev/null
  done
  give_up=$((SECONDS + 60))
  while ((SECONDS < give_up)) && kill -0 "$tracer" 2>/dev/null; do
    sleep 0.1
  done
  # Should something of the run still be traced, strace lets go of it.
  kill -INT "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null
  # strace pads a pid to the width of the largest one the system may give.
  expect_eq "$name: exit code" \
    "$(sed -n "s/^$quorvel  *+++ exited with \([0-9]*\) +++\$/\1/p" "$dir/opens.log" 2>/dev/null)" 0
  expect_eq "$name: the report" "$(tail -n 1 "$dir/run.log" 2>/dev/null)" "Usage: none reported"
  for what in tee sleep hidden; do
    pid=$(cat "$dir/$what.pid" 2>/dev/null) || continue
    expect_eq "$name: reads of the inherited $what's environment" \
      "$(grep -c "\"/proc/$pid/environ\"" "$dir/opens.log")" 0
  done
  no_leftovers "$name"
}

if ! command -v strace >/dev/null; then
  fail "strace is missing: scripts/setup installs it"
elif ! strace -o /dev/null true 2>/dev/null; then
  echo "SKIP: this system lets no process trace another, so the reads cannot be counted"
else
  traced "as this user"
  if [[ $(id -u) == 0 ]]; then
    traced "as a normal user" setpriv --reuid=4242 --regid=4242 --clear-groups --
  else
    echo "SKIP: as a normal user: only root can act as another user"
  fi
fi

if ((failures)); then
  echo "$failures inherited environment check(s) failed"
  exit 1
fi
echo "inherited environments: all checks passed"
