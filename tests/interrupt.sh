#!/usr/bin/env bash
# Interrupting `quorvel run` while a child of each phase runs: the worker's
# turn, the supervisor, a judge, the assessment, a panel of two judges that
# both hold, and a `tavrin` program named by `bin`. Whichever child holds,
# the interrupt ends the run and leaves no process behind: not the child,
# not the child's own children, nothing in the child's process group. And
# a single signal lets the run leave a failure record first, so a watch of
# it ends by itself and says why.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work INTERRUPT
# Ctrl-\ is SIGQUIT, whose default action dumps core: none may land here.
ulimit -c 0

# A provider serving every operation. When the file `hold` names the
# operation of its request, it starts a child of its own, writes
# held.PID ("PID PGID CHILD") and waits for that child for ever. The line
# is written to pending.PID first and renamed, so a held.* file is always
# whole, and no name the test looks for is ever renamed away.
cat >"$work/party.sh" <<'SH'
#!/bin/sh
IFS= read -r req
case $req in
  '{"op":"respond"'*) op=respond ;;
  '{"op":"supervisor"'*) op=supervisor ;;
  '{"op":"judge"'*) op=judge ;;
  '{"op":"assess"'*) op=assess ;;
esac
if [ "$op" = "$(cat hold 2>/dev/null)" ]; then
  sleep 300 &
  echo "$$ $(ps -o pgid= -p $$ | tr -d ' ') $!" >"pending.$$"
  mv "pending.$$" "held.$$"
  wait
fi
case $op in
  respond) echo '{"message":"created hello.txt"}' ;;
  supervisor) echo '{"completion":true,"reason":"hello.txt is there"}' ;;
  judge) echo '{"value":true,"reason":"it exists"}' ;;
  assess) echo '{"text":"nothing is left"}' ;;
esac
SH
chmod +x "$work/party.sh"

# A stand-in `tavrin` that holds in the same way when `hold` names the
# party of its call (its `role=` label), else prints a run report.
cat >"$work/fake-tavrin" <<'SH'
#!/bin/sh
cat >/dev/null
role=$(printf '%s\n' "$@" | sed -n 's/^role=//p' | head -1)
if [ "$role" = "$(cat hold 2>/dev/null)" ]; then
  sleep 300 &
  echo "$$ $(ps -o pgid= -p $$ | tr -d ' ') $!" >"pending.$$"
  mv "pending.$$" "held.$$"
  wait
fi
case $role in
  supervisor) text='"{\"completion\": true, \"reason\": \"done\"}"' ;;
  *) text='"created hello.txt"' ;;
esac
printf '{"schema_version":"0.11","tavrin_version":"0.24.0","prompt":"p","fork":false,'
printf '"permission_mode":"read-only","bypass_permissions":false,"dry_run":false,"config_files":[],'
printf '"results":[{"harness":"claude","harness_id":"claude","bin":"claude","available":true,"status":"ok",'
printf '"command":[],"output_format":"json","usage":{"input_tokens":1},"stdout":"","stderr":"","text":%s}]}' "$text"
SH
chmod +x "$work/fake-tavrin"

run_tail='task: create hello.txt
user:
  persona: a careful lead
evals:
  - criterion: hello.txt exists
    kind: boolean
assessment: what is left?'

printf 'provider:\n  kind: command\n  command: ["./party.sh"]\n%s\n' "$run_tail" >"$work/command.yaml"
printf '%s\n%s\n' 'provider:
  kind: split
  skill:
    kind: command
    command: ["./party.sh"]
  judges:
    - kind: command
      label: a
      command: ["./party.sh"]
    - kind: command
      label: b
      command: ["./party.sh"]' "$run_tail" >"$work/panel.yaml"
printf 'provider:\n  kind: tavrin\n  bin: ./fake-tavrin\n%s\n' "$run_tail" >"$work/tavrin.yaml"

# interrupt NAME CONFIG HOLD HOLDERS SIGNALS STATUS ARGS...: runs quorvel
# with CONFIG until HOLDERS children hold in operation HOLD, sends it each
# of SIGNALS (a comma-separated list), and expects the exit status STATUS
# and no process of the run left. After a single signal, a watch of the
# run must end with the failure exit code and name the signal.
interrupt() {
  local name=$1 config=$2 hold=$3 holders=$4 signals=$5 status=$6
  shift 6
  rm -f "$work"/held.* "$work"/pending.* "$work"/out "$work"/err
  echo "$hold" >"$work/hold"
  # Job control gives the run its own process group, as at a terminal. A
  # signal that this script was started ignoring (in the background of a
  # non-interactive shell, under nohup) stays ignored in every child the
  # shell starts, and quorvel rightly keeps ignoring it; env puts the
  # four signals back to their defaults, as a terminal has them.
  set -m
  rm -rf "$work/journal"
  (cd "$work" && exec env --default-signal=INT,QUIT,TERM,HUP "$token" QUORVEL_WATCH_DIR="$work/journal" \
    LOCALAPPDATA="$work/state" APPDATA="$work/user-config" "$QUORVEL" run "$config" "$@") \
    >"$work/out" 2>"$work/err" </dev/null &
  run_pid=$!
  set +m
  # The run gets there as fast as the machine lets it: wait until enough
  # children hold, or until the run has ended without them.
  local held=() ended= file
  while :; do
    held=()
    for file in "$work"/held.*; do
      [[ -e $file ]] && held+=("$file")
    done
    ((${#held[@]} >= holders)) && break
    if ! kill -0 "$run_pid" 2>/dev/null; then
      ended=yes
      break
    fi
    sleep 0.1
  done
  if [[ -n $ended ]]; then
    fail "$name: the run ended before $holders child(ren) held in $hold" \
      "stdout: $(head -c 2000 "$work/out")" "stderr: $(head -c 2000 "$work/err")"
  fi
  local signal
  for signal in ${signals//,/ }; do
    kill -s "$signal" "$run_pid" 2>/dev/null
  done
  local rc=0
  wait "$run_pid" || rc=$?
  run_pid=
  expect_eq "$name: exit status" "$rc" "$status"

  local groups=() pid group child
  for file in "${held[@]}"; do
    [[ -e $file ]] || continue
    read -r pid group child <"$file"
    groups+=("$group")
    [[ $group == "$pid" ]] || fail "$name: the child $pid does not lead a process group of its own" "group $group"
  done
  no_leftovers "$name" "${groups[@]}"

  [[ $signals == *,* ]] && return
  rc=0
  (cd "$work" && QUORVEL_WATCH_DIR="$work/journal" LOCALAPPDATA="$work/state" APPDATA="$work/user-config" \
    timeout 60 "$QUORVEL" watch) >"$work/watch.out" 2>"$work/watch.err" </dev/null || rc=$?
  expect_eq "$name: watch exit code" "$rc" 2
  grep -qF "the run was interrupted by SIG$signals" "$work/watch.out" ||
    fail "$name: the watch does not say the run was interrupted by SIG$signals" \
      "stdout: $(cat "$work/watch.out")" "stderr: $(cat "$work/watch.err")"
}

# name                   config       hold        holders signals   status [args]
interrupt "worker turn"  command.yaml respond     1       INT       130 --format json
interrupt "supervisor"   command.yaml supervisor  1       INT       130
interrupt "judging"      command.yaml judge       1       INT       130 --format json --stream
interrupt "assessment"   command.yaml assess      1       INT       130 --output run.txt
interrupt "panel"        panel.yaml   supervisor  2       INT       130 --format json
interrupt "tavrin bin"   tavrin.yaml  supervisor  1       INT       130 --format json
interrupt "twice"        command.yaml respond     1       INT,INT   130 --format json
interrupt "terminated"   command.yaml judge       1       TERM      143 --format json
interrupt "break"        command.yaml respond     1       QUIT      131 --format json

if ((failures)); then
  echo "$failures interrupt check(s) failed"
  exit 1
fi
echo "interrupt: all checks passed"
