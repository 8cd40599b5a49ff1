#!/usr/bin/env bash
# quorvel reads no other process's /proc entry, however many processes the
# machine runs: in a pid namespace holding 3,000 idle processes, strace
# shows that neither `quorvel --version` nor a run of 20 requests opens
# the /proc entry of any process by its number but its own (each keeper
# reads only the list of its own children, through /proc/thread-self).
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work PROCESS_TABLE

skip_without_pid_namespace
if ! command -v strace >/dev/null; then
  fail "strace is missing: scripts/setup installs it"
  exit 1
fi

# A worker that never finishes the task, with a new reply and a tool call
# each turn, a supervisor that sends it on, and a closing judgement that
# finds it not done: ten turns, 20 requests.
cat >"$work/party.sh" <<'SH'
#!/bin/sh
IFS= read -r request
case $request in
  '{"op":"respond"'*) echo "{\"message\":\"worked on it, ${#request} bytes in\",\"events\":[{\"kind\":\"tool_call\",\"name\":\"write\"}]}" ;;
  '{"op":"judge"'*) echo '{"value":false,"reason":"not yet"}' ;;
  *) echo '{"completion":false,"message":"go on"}' ;;
esac
SH
chmod +x "$work/party.sh"
printf 'provider:\n  kind: command\n  command: ["./party.sh"]\ntask: keep going\nuser:\n  persona: a patient lead\n  max_turns: 10\n  done_when: the task is done\n' \
  >"$work/quorvel.yaml"

# In the namespace: 3,000 idle processes, then quorvel twice under strace.
# LeakSanitizer, in a sanitizer build, cannot work under a tracer.
(cd "$work" && exec env "$token" LOCALAPPDATA="$work/state" APPDATA="$work/config" \
  QUORVEL_WATCH_DIR="$work/journal" ASAN_OPTIONS=detect_leaks=0 unshare -fp --mount-proc bash -c '
  for _ in $(seq 3000); do sleep 600 & done
  ls /proc | grep -c "^[0-9]" >processes
  strace -f -q -e trace=open,openat,openat2 -o version.log "$QUORVEL" --version >version.out
  echo $? >version.rc
  strace -f -q -e trace=open,openat,openat2,execve -o run.log "$QUORVEL" run >run.out 2>run.err </dev/null
  echo $? >run.rc
  kill $(jobs -p) 2>/dev/null
  wait') >"$work/ns.out" 2>"$work/ns.err" </dev/null

processes=$(cat "$work/processes" 2>/dev/null || echo 0)
((processes >= 3000)) || fail "the namespace held $processes processes, not 3,000" "$(cat "$work/ns.err")"
expect_eq "--version: exit code" "$(cat "$work/version.rc" 2>/dev/null)" 0
expect_eq "run: exit code (ten turns, the task never done)" "$(cat "$work/run.rc" 2>/dev/null)" 1
expect_eq "run: requests" "$(grep -c 'execve("./party.sh"' "$work/run.log")" 20

# opened_by_others LOG: each open of /proc/N by a process other than N.
opened_by_others() {
  sed -nE 's/^([0-9]+) +.*"\/proc\/([0-9]+)[/"].*/\1 \2 &/p' "$1" | awk '$1 != $2 { $1 = $2 = ""; print }'
}
expect_eq "--version: /proc entries of other processes opened" "$(opened_by_others "$work/version.log")" ""
expect_eq "run: /proc entries of other processes opened" "$(opened_by_others "$work/run.log")" ""
no_leftovers "process table"

if ((failures)); then
  echo "$failures process table check(s) failed"
  exit 1
fi
echo "process table: all checks passed"
