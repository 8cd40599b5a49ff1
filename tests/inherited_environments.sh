#!/usr/bin/env bash
# What a wrapper script hands over to quorvel with `exec` is never ended,
# and never even looked at: a `tee` and a job started with an empty
# environment (`env -i`), a job that its own user may not look at (as a
# set-group-ID program is not), and daemons that a job the shell left in
# the background starts in the middle of a request, whose parent ends
# then: one with an empty environment, and, for a normal user, ssh-agent
# and one started with `env -i`. strace shows that quorvel opens no /proc
# entry of any of them. Tried as root and as a normal user.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work INHERITED_ENVIRONMENTS
umask 022

for_other_users

as_user=(setpriv --reuid=4242 --regid=4242 --clear-groups --)

# fresh NAME [RUNNER...]: a folder of its own in $dir, with a run of two
# requests to a `command` worker, PRELUDE (below) run first in each, that
# the user RUNNER makes one may write.
fresh() {
  dir=$work/${1// /-}
  shift
  mkdir -p "$dir"
  two_requests "$dir" "$prelude"
  if [[ $# -gt 0 ]]; then
    chown -R 4242:4242 "$dir"
  fi
}

# --- Handed over at the start, under strace --------------------------------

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
  prelude=
  fresh "$@"
  shift
  # LeakSanitizer, in a sanitizer build, cannot work under a tracer.
  (cd "$dir" && exec env "$token" QUORVEL_WATCH_DIR="$dir/journal" LOCALAPPDATA="$dir/state" \
    APPDATA="$dir/config" ASAN_OPTIONS=detect_leaks=0 \
    "$@" strace -f -q -e trace=open,openat,openat2 -o opens.log bash -c "$wrapper") >"$dir/wrapper.out" \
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
  # Whoever opens a process's /proc entry by number opens its own, or
  # one of the inherited processes' (`env`, before its exec): the
  # wrapper's jobs, tee and the providers are traced too.
  local inherited
  inherited=$(cat "$dir"/{tee,sleep,hidden}.pid 2>/dev/null | paste -sd '|')
  expect_eq "$name: /proc entries of the inherited processes opened" \
    "$(grep -E "\"/proc/($inherited)(/|\")" "$dir/opens.log")" ""
  no_leftovers "$name"
}

# --- Started by a background job in the middle of a request ------------------

# late NAME JOB [RUNNER...]: a wrapper leaves a job in the background that,
# a second into the first request, runs JOB (which starts a daemon and
# writes its pid to daemon.pid) and ends; each request takes 3 s. The
# daemon outlives quorvel.
late() {
  local name=$1 job=$2
  shift 2
  prelude='sleep 3'
  fresh "$name" "$@"
  local rc=0
  (cd "$dir" && exec env "$token" HOME="$dir" QUORVEL_WATCH_DIR="$dir/journal" LOCALAPPDATA="$dir/state" \
    APPDATA="$dir/config" "$@" bash -c "( sleep 1; $job ) & exec \"\$QUORVEL\" run") >"$dir/out" 2>"$dir/err" \
    </dev/null || rc=$?
  expect_eq "$name: exit code" "$rc" 0
  expect_eq "$name: standard error" "$(cat "$dir/err")" ""
  local pid start
  pid=$(cat "$dir/daemon.pid" 2>/dev/null)
  if [[ -z $pid ]]; then
    fail "$name: the job started no daemon"
    return
  fi
  start=$(cut -d' ' -f22 "/proc/$pid/stat" 2>/dev/null)
  if [[ -z $start ]] || ! running "$pid" "$start"; then
    fail "$name: the daemon did not outlive quorvel"
  fi
  kill "$pid" 2>/dev/null
  no_leftovers "$name"
}

empty_environment='setsid env -i sleep 300 </dev/null >/dev/null 2>&1 & echo $! >daemon.pid'
agent='eval "$(ssh-agent -s)" >/dev/null; echo "$SSH_AGENT_PID" >daemon.pid'

if ! command -v strace >/dev/null; then
  fail "strace is missing: scripts/setup installs it"
elif ! strace -o /dev/null true 2>/dev/null; then
  echo "SKIP: this system lets no process trace another, so the opens cannot be counted"
else
  traced "as this user"
  if [[ $(id -u) == 0 ]]; then
    traced "as a normal user" "${as_user[@]}"
  fi
fi

late "a background job's daemon with an empty environment" "$empty_environment"
if [[ $(id -u) == 0 ]]; then
  late "a background job's ssh-agent, as a normal user" "$agent" "${as_user[@]}"
  late "a background job's env -i daemon, as a normal user" "$empty_environment" "${as_user[@]}"
else
  echo "SKIP: as a normal user: only root can act as another user"
fi

if ((failures)); then
  echo "$failures inherited environment check(s) failed"
  exit 1
fi
echo "inherited environments: all checks passed"
