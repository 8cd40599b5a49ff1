#!/usr/bin/env bash
# A provider that starts daemons on every request: each leaves its process
# group (and most their session), and its parent ends, however it detaches:
# `setsid`, a double fork, ssh-agent (set-group-ID and not dumpable, so
# neither its own user nor root without CAP_SYS_PTRACE may read it), a
# stand-in that makes itself not dumpable, and one started with an empty
# environment. Each is ended with its request, and with the run however it
# ends: at the end of each request, when the harness runs out of time, on
# one or two Ctrl-C, on SIGTERM, and when quorvel is killed outright, alone,
# with its process group or with every process of its name. Each
# setting is tried as root, as root without CAP_SYS_PTRACE and as a normal
# user.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work DAEMONS
umask 022
# Ctrl-\ aside, no signal here dumps core; none may land here either way.
ulimit -c 0

if ! command -v ssh-agent >/dev/null; then
  fail "ssh-agent is missing: scripts/setup installs it (openssh-client)"
fi

for_other_users
quorvel=$QUORVEL

# Shell text that starts every kind of daemon in the background and
# records each in the file `daemons` as "PID START" (START its start time
# in clock ticks since boot, so that a later process given its id is never
# taken for it).
cat >"$work/start_daemons.sh" <<'SH'
record() { echo "$1 $(cut -d' ' -f22 "/proc/$1/stat")" >>daemons; }
setsid sleep 300 </dev/null >/dev/null 2>&1 &
record $!
eval "$(ssh-agent -s)" >/dev/null
record "$SSH_AGENT_PID"
env -i setsid sleep 300 </dev/null >/dev/null 2>&1 &
record $!
# A double fork with a session of its own between, as daemons do; with
# `hide`, the daemon says itself it may not be looked at, as ssh-agent does.
for how in show hide; do
  record "$(python3 -c "
import ctypes, os, sys, time
if os.fork():
    os._exit(0)
os.setsid()
if os.fork():
    os._exit(0)
if sys.argv[1] == 'hide':
    ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE
null = os.open(os.devnull, os.O_RDWR)
os.dup2(null, 0)
os.dup2(null, 2)
print(os.getpid(), flush=True)
os.dup2(null, 1)
time.sleep(300)
" "$how")"
done
SH

# A `command` worker: its turn and the judgement, each starting the
# daemons. While a file `hold` is there, it writes `held` once they run and
# waits.
cat >"$work/worker.sh" <<'SH'
#!/bin/sh
IFS= read -r request
. ./start_daemons.sh
if [ -e hold ]; then
  : >held
  sleep 300 &
  wait
fi
case $request in
  '{"op":"respond"'*) echo '{"message":"created hello.txt","done":true}' ;;
  *) echo '{"value":true,"reason":"hello.txt is there"}' ;;
esac
SH

# A fake codex for an in-process `tavrin` worker: it starts the daemons,
# writes `held` once they all run, and never answers, so tavrin's `timeout`
# kills it.
cat >"$work/codex" <<'SH'
#!/bin/sh
. ./start_daemons.sh
: >held
sleep 300 &
wait
SH
cat >"$work/judge.sh" <<'SH'
#!/bin/sh
IFS= read -r request
echo '{"completion":true,"reason":"hello.txt is there"}'
SH
chmod 755 "$work/worker.sh" "$work/codex" "$work/judge.sh"

python=$(python3 -c 'import sys; print(sys.executable)')

# Who runs quorvel: root as it is, root without the capability that lets it
# read any process's environment (as in a container), and a normal user.
as_root_without_ptrace=(setpriv --bounding-set=-sys_ptrace --inh-caps=-sys_ptrace --)
as_user=(setpriv --reuid=4242 --regid=4242 --clear-groups --)
declare -A settings=([root]="" [root without CAP_SYS_PTRACE]="as_root_without_ptrace" [a normal user]="as_user")
if [[ $(id -u) != 0 ]]; then
  # Only the user this runs as.
  settings=([this user]="")
fi

# ended NAME [REQUESTS]: the daemons of REQUESTS requests were started
# (without REQUESTS, however many were), and none of them outlived the run.
ended() {
  local name=$1 requests=${2-} started left=() pid start give_up
  if [[ -n $requests ]]; then
    started=$(wc -l <"$dir/daemons" 2>/dev/null || echo 0)
    expect_eq "$name: daemons started" "$started" $((requests * 5))
  fi
  while read -r pid start; do
    give_up=$((SECONDS + 10))
    while running "$pid" "$start" && ((SECONDS < give_up)); do sleep 0.1; done
    if running "$pid" "$start"; then
      left+=("$pid")
      kill -KILL "$pid" 2>/dev/null
    fi
  done < <(cat "$dir/daemons" 2>/dev/null)
  expect_eq "$name: daemons that outlived the run" "${left[*]}" ""
  no_leftovers "$name"
}

# fresh SETTING [TIMEOUT]: a new folder in $dir for one run, with tavrin's
# `timeout` TIMEOUT seconds (2 unless given), and the runner for SETTING.
fresh() {
  dir=$work/run-$RANDOM$RANDOM
  mkdir -p "$dir/tmp" "$dir/bin"
  cp "$work/start_daemons.sh" "$work/worker.sh" "$work/judge.sh" "$dir/"
  cp "$work/codex" "$dir/bin/"
  printf 'provider:\n  kind: command\n  command: ["./worker.sh"]\ntask: create hello.txt\nuser:\n  done_when: hello.txt is there\n' \
    >"$dir/quorvel.yaml"
  printf '%s\n' 'task: create hello.txt' 'provider:' '  kind: split' '  skill:' '    kind: tavrin' '  judges:' \
    '    - kind: command' '      command: ["./judge.sh"]' >"$dir/in-process.yaml"
  printf 'harnesses = ["codex"]\ntimeout = %s\n' "${2:-2}" >"$dir/tavrin.toml"
  runner=()
  case ${settings[$1]} in
    as_root_without_ptrace) runner=("${as_root_without_ptrace[@]}") ;;
    as_user)
      runner=("${as_user[@]}")
      chown -R 4242:4242 "$dir"
      ;;
  esac
}

for setting in "${!settings[@]}"; do
  # Each request ends what it started: the worker's turn and the judgement.
  fresh "$setting"
  quorvel_run ""
  expect_eq "$setting, two requests: exit code" "$rc" 0
  expect_eq "$setting, two requests: standard error" "$(cat "$dir/err")" ""
  ended "$setting, two requests" 2

  # A harness that runs out of time goes with all it started, every kind
  # of daemon included: the time-out has to come once they all run (the
  # fake codex writes `held` then). A busy machine may take longer than
  # the time given to start them; such a try still ends what it started,
  # and the next one is given twice the time.
  for timeout in 2 4 8 16 32 64; do
    fresh "$setting" "$timeout"
    quorvel_run "" in-process.yaml
    expect_eq "$setting, time-out of ${timeout}s: exit code" "$rc" 2
    grep -q "exceeded the ${timeout}s timeout" "$dir/err" ||
      fail "$setting, time-out of ${timeout}s: no time-out reported" "$(head -c 2000 "$dir/err")"
    [[ -e $dir/held ]] && break
    ended "$setting, time-out of ${timeout}s, before the daemons all ran"
  done
  if [[ -e $dir/held ]]; then
    ended "$setting, time-out" 1
  else
    fail "$setting, time-out: the daemons were not all running within ${timeout}s"
  fi

  # The SIGKILLs reach quorvel as a shell's `kill -9 %1` or a CI runner's
  # cancel sends them (its group), as `killall -9 quorvel` does (every
  # process of its name), and as `timeout -s KILL` does when its time is up
  # (SIGALRM brings that moment now).
  # name                 signals       how it ends   run under
  for row in "Ctrl-C|INT|signal INT|" "two Ctrl-C|INT,INT|signal INT|" "SIGTERM|TERM|signal TERM|" \
    "killed|KILL|signal KILL|" "its group killed|group:KILL|signal KILL|" \
    "every quorvel killed|named:KILL|signal KILL|" "timeout -s KILL|ALRM|signal KILL|timeout -s KILL 600"; do
    IFS='|' read -r name signals want wrapper <<<"$row"
    fresh "$setting"
    # shellcheck disable=SC2206 # the wrapper's words
    runner=($wrapper "${runner[@]}")
    touch "$dir/hold"
    quorvel_run "$signals"
    expect_eq "$setting, $name: how quorvel ended" "$rc" "$want"
    ended "$setting, $name" 1
  done
done

if ((failures)); then
  echo "$failures provider daemon check(s) failed"
  exit 1
fi
echo "provider daemons: all checks passed"
