#!/usr/bin/env bash
# How the journal of an interrupted `quorvel run` ends, with a stand-in for
# the claude CLI as the in-process worker. Whatever the run is doing when
# the signals come (streaming a burst of tool calls, or waiting for its
# model), its journal ends with the failure record that names the signal,
# nothing follows that record, and a watch started before the run ends by
# itself. A second signal right behind the first must not lose the record.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work JOURNAL_END

mkdir -p "$work/bin" "$work/user-config/tavrin"
printf 'harnesses = ["claude-code"]\n' >"$work/user-config/tavrin/config.toml"

# The stand-in `claude`: it streams its session's start and a tool call,
# then the tool calls of burst.jsonl when the file `mode` says `burst` (as
# fast as quorvel takes them), and then waits for a model that never
# answers, in a child of its own as the real CLI waits in its node process.
cat >"$work/bin/claude" <<'SH'
#!/bin/sh
cat >/dev/null
echo '{"type":"system","subtype":"init","session_id":"5f1c2d3e-aaaa-4bbb-8ccc-0123456789ab","model":"m"}'
echo '{"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_0","name":"Bash","input":{"command":"make"}}]}}'
[ "$(cat mode)" = burst ] && cat burst.jsonl
sleep 300 &
wait
SH
chmod +x "$work/bin/claude"
python3 - "$work/burst.jsonl" <<'PY'
import json, sys
with open(sys.argv[1], "w", encoding="utf-8") as out:
    for n in range(1, 50_000):
        call = f"toolu_{n}"
        out.write(json.dumps({"type": "assistant", "message": {"role": "assistant", "content": [
            {"type": "tool_use", "id": call, "name": "Bash", "input": {"command": f"echo {n}"}}]}}) + "\n")
        out.write(json.dumps({"type": "user", "message": {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": call, "content": "ok"}]}}) + "\n")
PY

cat >"$work/judge.sh" <<'SH'
#!/bin/sh
IFS= read -r req
echo '{"completion":true,"reason":"hello.txt is there"}'
SH
chmod +x "$work/judge.sh"
cat >"$work/quorvel.yaml" <<'YAML'
task: create hello.txt
provider:
  kind: split
  skill:
    kind: tavrin
    stream: true
  judges:
    - kind: command
      command: ["./judge.sh"]
YAML

# The environment of every quorvel the script starts: its own journal,
# state and configuration, the stand-in first on PATH, and the token that
# finds what the run left behind. A signal this script was started ignoring
# stays ignored in what the shell starts; --default-signal gives quorvel the
# defaults a terminal gives it.
quorvel_env=(env -u TAVRIN_CONFIG -u TAVRIN_MODE -u TAVRIN_BYPASS -u TAVRIN_NO_CONFIG -u TAVRIN_HARNESSES
  -u TAVRIN_ALL -u TAVRIN_RUN_MODE -u TAVRIN_BIN_CODEX -u TAVRIN_BIN_CLAUDE_CODE -u XDG_STATE_HOME
  --default-signal=INT,QUIT,TERM,HUP "$token" PATH="$work/bin:$PATH" QUORVEL_WATCH_DIR="$work/journal"
  LOCALAPPDATA="$work/state" APPDATA="$work/user-config")

# fresh_start MODE: nothing left of an earlier run, and the stand-in set to
# MODE.
fresh_start() {
  rm -rf "$work/journal" "$work/state"
  echo "$1" >"$work/mode"
}

# start_run NAME: starts a run in a process group of its own, as at a
# terminal; returns once the journal holds a tool call of the stand-in, or
# fails when the run ends first.
start_run() {
  set -m
  (cd "$work" && exec "${quorvel_env[@]}" "$QUORVEL" run --format json) >"$work/out" 2>"$work/err" </dev/null &
  run_pid=$!
  set +m
  local log give_up=$((SECONDS + 120))
  while :; do
    log=$(journal_log "$work/journal")
    if [[ -n $log ]] && grep -qE '"type":"(action|tool)"' "$log"; then
      return 0
    fi
    if ! kill -0 "$run_pid" 2>/dev/null || ((SECONDS >= give_up)); then
      fail "$1: the run did not get under way" "stderr: $(head -c 2000 "$work/err")"
      kill -KILL "$run_pid" 2>/dev/null
      wait "$run_pid" 2>/dev/null
      run_pid=
      return 1
    fi
    sleep 0.1
  done
}

# end_run NAME STATUS: waits for the run and expects exit status STATUS.
end_run() {
  local rc=0
  { wait "$run_pid"; } 2>/dev/null || rc=$?
  run_pid=
  expect_eq "$1: exit status" "$rc" "$2"
}

# signal_behind_lock NAME SIGNALS: another process takes the run's queue
# lock, as any appender of the queue may, and sends the run each of SIGNALS
# (a comma-separated list), each once the one before has been taken, as a
# second Ctrl-C comes: one sent while the first is still pending would merge
# with it. It lets go of the lock half a second after the last was taken,
# long enough for a process that ends at once to be gone, or as soon as the
# run has ended.
#
# One process does all of it, with no program started in between: a later
# signal gives the run two seconds to write the record and then ends it
# without, as it should, and a script that started a program for each look
# at the run could spend those two seconds on a busy machine before it let
# go of the lock.
signal_behind_lock() {
  local trouble
  trouble=$(env "$token" python3 - "$work/journal/.lock/$(journal_queue "$work/journal").lock" "$run_pid" "$2" 2>&1 <<'PY'
import fcntl, os, signal, sys, time
lock_path, pid, names = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")

def status(field):
    try:
        with open(f"/proc/{pid}/status") as lines:
            return next((line.split()[1] for line in lines if line.startswith(field + ":")), "")
    except OSError:
        return ""

def ended():
    return status("State") in ("", "Z", "X")

def pending(number):
    mask = status("ShdPnd")
    return bool(mask) and int(mask, 16) >> (number - 1) & 1

def give_up(*_):
    raise TimeoutError

signal.signal(signal.SIGALRM, give_up)
signal.alarm(120)
try:
    lock = open(lock_path, "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
except TimeoutError:
    sys.exit("the queue's lock was not taken within two minutes")
signal.alarm(0)
for name in names:
    number = signal.Signals["SIG" + name]
    os.kill(pid, number)
    deadline = time.monotonic() + 120
    while pending(number) and not ended():
        if time.monotonic() > deadline:
            sys.exit(f"SIG{name} was still pending after two minutes")
        time.sleep(0.002)
deadline = time.monotonic() + 0.5
while not ended() and time.monotonic() < deadline:
    time.sleep(0.01)
fcntl.flock(lock, fcntl.LOCK_UN)
PY
  )
  [[ -z $trouble ]] || fail "$1: $trouble"
}

# interrupt_run NAME MODE SIGNALS STATUS: a watch, then a run whose stand-in
# does MODE; once the run is under way, it gets each of SIGNALS (a
# comma-separated list), and must end with exit status STATUS, a journal that
# ends with the failure record of the first signal, a watch that ends by
# itself saying so, and no process left.
#
# The queue's lock is held from just before the signals until half a second
# after them (signal_behind_lock): the journal's writer falls behind, as it
# may in a burst, and the failure record waits in its queue meanwhile. That
# is the moment in which the run goes on publishing, and in which a second
# signal that ended the process at once would lose the record; without the
# lock it lasts a few milliseconds, and the signals hit it only now and then.
interrupt_run() {
  local name=$1 mode=$2 signals=$3 status=$4 i rc watch_pid
  local signal=${signals%%,*}
  fresh_start "$mode"
  (cd "$work" && exec "${quorvel_env[@]}" "$QUORVEL" watch) >"$work/watch.out" 2>"$work/watch.err" </dev/null &
  watch_pid=$!
  if ! start_run "$name"; then
    kill "$watch_pid" 2>/dev/null
    wait "$watch_pid" 2>/dev/null
    return
  fi
  signal_behind_lock "$name" "$signals"
  end_run "$name" "$status"

  rc=
  for ((i = 0; i < 600; i++)); do
    if ! kill -0 "$watch_pid" 2>/dev/null; then
      rc=0
      wait "$watch_pid" || rc=$?
      break
    fi
    sleep 0.1
  done
  if [[ -z $rc ]]; then
    kill "$watch_pid" 2>/dev/null
    wait "$watch_pid" 2>/dev/null
    fail "$name: the watch did not end after the run" "stdout: $(tail -c 1000 "$work/watch.out")"
  else
    expect_eq "$name: watch exit code" "$rc" 2
    grep -qF "the run was interrupted by SIG$signal" "$work/watch.out" ||
      fail "$name: the watch does not say the run was interrupted by SIG$signal" \
        "stdout: $(cat "$work/watch.out")" "stderr: $(cat "$work/watch.err")"
  fi
  journal_ends_with_failure "$name" "$work/journal" "$signal"
  no_leftovers "$name"
}

# In the middle of a burst of tool calls the run goes on publishing while
# the signal winds the process down; none of that may follow the failure
# record. Two signals back to back, while the worker waits for its model or
# bursts, must not lose the record.
# name               mode   signals    status
interrupt_run "burst, TERM"   burst TERM      143
interrupt_run "burst, INT"    burst INT       130
interrupt_run "burst, HUP"    burst HUP       129
interrupt_run "waiting, twice INT"  hold  INT,INT   130
interrupt_run "waiting, twice TERM" hold  TERM,TERM 143
interrupt_run "burst, twice INT"    burst INT,INT   130

if ((failures)); then
  echo "$failures journal check(s) failed"
  exit 1
fi
echo "interrupted journal: all checks passed"
