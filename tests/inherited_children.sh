#!/usr/bin/env bash
# A wrapper script that hands over to quorvel with `exec` leaves it the
# children it started itself: a `tee` that logs the run through a process
# substitution, a job left in the background, and whatever those start
# later. They are not quorvel's to end, at the end of a run or when a
# signal ends it, while what quorvel started itself (a provider's child that
# leaves for a session of its own included) is still ended with it, also
# when the run that started it is killed outright inside another.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"
# The wrappers and providers below start it by this name.
export QUORVEL

root=$(cd "$(dirname "$0")/.." && pwd)
. "$(dirname "$0")/lib/checks.sh"
start_work INHERITED

# The interpreter itself, found once: a version manager's shim in front of
# it can take seconds a start.
python=$(python3 -c 'import sys; print(sys.executable)')

# example NAME: a fresh copy of the example `command` provider in
# $work/NAME, with its journal in $work/NAME-journal.
example() {
  dir=$work/$1
  journal=$work/$1-journal
  cp -R "$root/examples/command-provider/." "$dir"
}

# wrapped SCRIPT: runs `bash -c SCRIPT` in $dir, as a CI script would, with
# every process of it carrying $token; sets rc.
wrapped() {
  rc=0
  (cd "$dir" && exec env "$token" QUORVEL_WATCH_DIR="$journal" LOCALAPPDATA="$work/state" \
    APPDATA="$work/user-config" bash -c "$1") >"$work/wrapper.out" 2>"$work/wrapper.err" </dev/null || rc=$?
}

# pids_of COMMAND: the running processes of the script's runs whose command
# line is COMMAND.
pids_of() {
  leftovers | while read -r pid _ command; do
    [[ $command == "$1" ]] && echo "$pid"
  done
}

# outlived NAME COMMAND...: each COMMAND still runs after quorvel ended.
outlived() {
  local name=$1 command
  shift
  for command in "$@"; do
    [[ -n $(pids_of "$command") ]] || fail "$name: \`$command\` did not outlive quorvel"
  done
}

# end_jobs COMMAND...: ends the processes running COMMAND, as the wrapper's
# own shell would have at its end.
end_jobs() {
  local command pid
  for command in "$@"; do
    for pid in $(pids_of "$command"); do
      kill "$pid" 2>/dev/null
    done
  done
}

# logged_whole NAME: the log that `tee` wrote holds the run's text, all of
# it: a watch of the finished run prints that text again.
logged_whole() {
  local rc=0
  (cd "$dir" && QUORVEL_WATCH_DIR=$journal timeout 60 "$QUORVEL" watch) >"$work/watch.out" 2>"$work/watch.err" \
    </dev/null || rc=$?
  expect_eq "$1: watch exit code" "$rc" 0
  cmp -s "$work/watch.out" "$dir/run.log" ||
    fail "$1: run.log is not the run's whole text" "$(diff "$work/watch.out" "$dir/run.log" | head -20)"
}

# --- The two wrapper idioms, exactly as a CI script has them -----------------

example tee
wrapped 'exec > >(tee run.log) 2>err.txt; exec "$QUORVEL" run'
expect_eq "logged through tee: exit code" "$rc" 0
expect_eq "logged through tee: standard error" "$(cat "$dir/err.txt")" ""
# Once quorvel has ended, `tee` reads the end of its input and writes the
# rest of the log.
no_leftovers "logged through tee"
logged_whole "logged through tee"

example job
wrapped 'sleep 300 & exec "$QUORVEL" run'
expect_eq "a job in the background: exit code" "$rc" 0
expect_eq "a job in the background: standard error" "$(cat "$work/wrapper.err")" ""
outlived "a job in the background" "sleep 300"
end_jobs "sleep 300"
no_leftovers "a job in the background"

# --- Both idioms at once, with a run that holds --------------------------------

# A provider that passes every request on to the example's, except the
# first one while a file `hold` is there: that one starts a child that
# leaves for a session of its own, writes `held`, and waits until a file
# `release` appears (for ever, unless the test writes it).
cat >"$work/hold.py" <<PY
#!$python
import os, subprocess, sys, time
request = sys.stdin.buffer.read()
if os.path.exists("hold"):
    os.unlink("hold")
    ready, told = os.pipe()
    if os.fork() == 0:
        os.setsid()
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.write(told, b"x")
        time.sleep(300)
        os._exit(0)
    os.read(ready, 1)
    open("held.tmp", "w").close()
    os.rename("held.tmp", "held")
    while not os.path.exists("release"):
        time.sleep(0.1)
reply = subprocess.run([sys.executable, "provider.py"], input=request, capture_output=True)
sys.stderr.buffer.write(reply.stderr)
sys.stdout.buffer.write(reply.stdout)
sys.exit(reply.returncode)
PY
chmod +x "$work/hold.py"

# The wrapper logs through `tee`, leaves a job in the background (which
# keeps the log's pipe open after quorvel has ended), and starts a job that,
# once the run holds, starts `sleep 301` and ends, orphaning it in the
# middle of the run.
held_wrapper='exec > >(tee run.log) 2>err.txt
sleep 300 &
(until [ -e held ]; do sleep 0.1; done; sleep 301 & echo $BASHPID >orphaner.pid) &
exec "$QUORVEL" run held.yaml'

# held NAME SIGNALS STATUS: runs the wrapper until the run holds and
# `sleep 301` is orphaned, then sends quorvel each of SIGNALS (a
# comma-separated list; none releases the provider instead) and expects
# the exit status STATUS. The wrapper's processes outlive quorvel; the
# provider and its escaped child do not.
held() {
  local name=$1 signals=$2 status=$3
  example "held-${name// /-}"
  cp "$work/hold.py" "$dir/hold.py"
  sed 's|command: \["python3", "provider.py"\]|command: ["./hold.py"]|' "$dir/quorvel.yaml" >"$dir/held.yaml"
  touch "$dir/hold"
  # Job control gives the run its own process group, as at a terminal; env
  # puts back the signals a script started in the background ignores.
  set -m
  (cd "$dir" && exec env --default-signal=INT,QUIT,TERM,HUP "$token" QUORVEL_WATCH_DIR="$journal" \
    LOCALAPPDATA="$work/state" APPDATA="$work/user-config" bash -c "$held_wrapper") \
    >"$work/wrapper.out" 2>"$work/wrapper.err" </dev/null &
  run_pid=$!
  set +m
  local orphaned= give_up=$((SECONDS + 120)) orphaner
  while ((SECONDS < give_up)) && kill -0 "$run_pid" 2>/dev/null; do
    orphaner=$(cat "$dir/orphaner.pid" 2>/dev/null)
    # The subshell has ended (a zombie of quorvel's, which the wrapper's
    # `exec` made its parent, and which leaves what it inherited alone).
    if [[ -n $orphaner && -n $(pids_of "sleep 301") && $(cut -d' ' -f3 "/proc/$orphaner/stat" 2>/dev/null) == Z ]]; then
      orphaned=yes
      break
    fi
    sleep 0.1
  done
  [[ -n $orphaned ]] || fail "$name: the run never held with \`sleep 301\` orphaned" \
    "$(cat "$dir/err.txt" "$work/wrapper.err" 2>/dev/null | head -c 2000)"
  local signal
  if [[ -z $signals ]]; then
    touch "$dir/release"
  fi
  for signal in ${signals//,/ }; do
    kill -s "$signal" "$run_pid" 2>/dev/null
  done
  local rc=0
  { wait "$run_pid" || rc=$?; } 2>/dev/null
  run_pid=
  expect_eq "$name: exit status" "$rc" "$status"
  outlived "$name" "sleep 300" "sleep 301" "tee run.log"
  end_jobs "sleep 300" "sleep 301"
  # What is left of the run after that: `tee` at the end of its input, the
  # provider and its escaped child if quorvel left them.
  no_leftovers "$name"
}

# name          signals  status
held "released" ""       0
logged_whole "released"
held "SIGINT"   INT      130
held "SIGTERM"  TERM     143
held "SIGINT twice" INT,INT 130

# --- Nested runs ---------------------------------------------------------------

# An outer run's provider runs quorvel itself, whose provider leaves a child
# in a session of its own, and kills that inner quorvel outright: the inner
# run's keeper ends the child all the same, before the outer request ends.
cat >"$work/inner.py" <<PY
#!$python
import os, sys, time
sys.stdin.readline()
if os.fork() == 0:
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    with open("escaped.tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename("escaped.tmp", "escaped")
    time.sleep(300)
    os._exit(0)
time.sleep(300)
PY
cat >"$work/outer.sh" <<'SH'
#!/bin/sh
IFS= read -r req
QUORVEL_WATCH_DIR=$QUORVEL_WATCH_DIR-inner LOCALAPPDATA=$LOCALAPPDATA-inner \
  "$QUORVEL" run inner.yaml >inner.out 2>inner.err </dev/null &
inner=$!
until [ -s escaped ]; do sleep 0.1; done
kill -KILL "$inner"
wait "$inner"
escaped=$(cat escaped)
tries=0
while kill -0 "$escaped" 2>/dev/null && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
if kill -0 "$escaped" 2>/dev/null; then echo outlived >verdict; else echo ended >verdict; fi
echo '{"message":"created hello.txt","done":true}'
SH
chmod +x "$work/inner.py" "$work/outer.sh"
printf 'provider:\n  kind: command\n  command: ["./inner.py"]\ntask: create hello.txt\n' >"$work/inner.yaml"
printf 'provider:\n  kind: command\n  command: ["./outer.sh"]\ntask: create hello.txt\n' >"$work/outer.yaml"
rc=0
(cd "$work" && exec env "$token" QUORVEL_WATCH_DIR="$work/nested-journal" LOCALAPPDATA="$work/state" \
  APPDATA="$work/user-config" timeout 120 "$QUORVEL" run outer.yaml) >"$work/nested.out" 2>"$work/nested.err" \
  </dev/null || rc=$?
expect_eq "nested runs: exit code" "$rc" 0
expect_eq "nested runs: the inner run's escaped child, once the inner quorvel was killed" \
  "$(cat "$work/verdict" 2>/dev/null)" ended
no_leftovers "nested runs"

if ((failures)); then
  echo "$failures inherited children check(s) failed"
  exit 1
fi
echo "inherited children: all checks passed"
