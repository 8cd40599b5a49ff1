#!/usr/bin/env bash
# quorvel as a container's first process (`docker run image quorvel run`
# with no init): whatever the container's other processes orphan lands on
# it. A daemon that a `docker exec` starts in the middle of a request lands
# there too, and is never signalled; an orphan that ends there is reaped at
# once, not left a zombie. `docker stop` sends SIGTERM to the first process
# alone, which the kernel spares a signal's default action: quorvel ends by
# it all the same. The container is a pid namespace of its own, and
# `docker exec` is nsenter.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work CONTAINER_INIT

skip_without_pid_namespace

# A worker whose requests hold while a file `hold.N` is there (N counts its
# requests): it writes `held.N` and waits until the test removes hold.N.
cat >"$work/worker.sh" <<'SH'
#!/bin/sh
IFS= read -r request
n=$(( $(ls | grep -c '^asked\.') + 1 ))
: >"asked.$n"
if [ -e "hold.$n" ]; then
  : >"held.$n"
  while [ -e "hold.$n" ]; do sleep 0.05; done
fi
case $request in
  '{"op":"respond"'*) echo '{"message":"created hello.txt","done":true}' ;;
  *) echo '{"value":true,"reason":"hello.txt is there"}' ;;
esac
SH
chmod +x "$work/worker.sh"
printf 'provider:\n  kind: command\n  command: ["./worker.sh"]\ntask: create hello.txt\nuser:\n  done_when: hello.txt is there\n' \
  >"$work/quorvel.yaml"
touch "$work/hold.1" "$work/hold.2"

# wait_for FILE: until FILE exists or the run has ended; false then.
wait_for() {
  local give_up=$((SECONDS + 120))
  until [[ -e $1 ]]; do
    kill -0 "$run_pid" 2>/dev/null && ((SECONDS < give_up)) || return 1
    sleep 0.05
  done
}

(cd "$work" && exec env "$token" LOCALAPPDATA="$work/state" APPDATA="$work/config" QUORVEL_WATCH_DIR="$work/journal" \
  unshare -fp --mount-proc "$QUORVEL" run) >"$work/out" 2>"$work/err" </dev/null &
run_pid=$!

# quorvel, PID 1 of the namespace, as the machine sees it.
init=
for _ in $(seq 200); do
  init=$(cat "/proc/$run_pid/task/$run_pid/children" 2>/dev/null | tr -d ' ')
  [[ -n $init ]] && break
  sleep 0.05
done

# landed COMMAND: the process running COMMAND that landed on quorvel, once
# it has (it may still be on its way to its program).
landed() {
  local pid give_up=$((SECONDS + 20))
  while ((SECONDS < give_up)); do
    pid=$(pgrep -f -x "$1" -P "$init" | head -1)
    [[ -n $pid ]] && break
    sleep 0.05
  done
  echo "$pid"
}

# exec TEXT: runs shell TEXT in the container, as `docker exec` would.
exec_in() {
  nsenter -t "$init" -p -m env "$token" sh -c "$1" </dev/null >/dev/null 2>&1
}

if [[ -z $init ]] || ! wait_for "$work/held.1"; then
  fail "the run never held in its first request" "$(cat "$work/err")"
else
  # A daemon that leaves its session and is orphaned lands on PID 1; so
  # does a short-lived child of a process that ends at once.
  exec_in "setsid env -i sleep 300 & echo \$! >$work/daemon.ns-pid"
  daemon=$(landed 'sleep 300')
  exec_in "sleep 3 & echo \$! >$work/orphan.ns-pid"
  orphan=$(landed 'sleep 3')
  [[ -n $daemon ]] || fail "the daemon did not land on quorvel" "$(ps -o pid,ppid,stat,args --ppid "$init")"
  [[ -n $orphan ]] || fail "the orphan did not land on quorvel" "$(ps -o pid,ppid,stat,args --ppid "$init")"
  # The orphan ends while the request still holds: it must not stay a
  # zombie of quorvel's.
  if [[ -n $orphan ]]; then
    give_up=$((SECONDS + 20))
    while [[ -e /proc/$orphan ]] && ((SECONDS < give_up)); do sleep 0.05; done
    [[ -e /proc/$orphan ]] && fail "the orphan was left a zombie" "$(cat "/proc/$orphan/stat" 2>/dev/null)"
  fi
  rm "$work/hold.1"
  # The first request has ended; the daemon is still there in the second.
  if wait_for "$work/held.2"; then
    [[ -n $daemon && $(cut -d' ' -f3 "/proc/$daemon/stat" 2>/dev/null) == S ]] ||
      fail "the daemon did not outlive the request it was started in" "$(cat "/proc/$daemon/stat" 2>/dev/null)"
  else
    fail "the run never held in its second request" "$(cat "$work/err")"
  fi
  rm -f "$work/hold.2"
fi
rc=0
wait "$run_pid" || rc=$?
run_pid=
expect_eq "exit code" "$rc" 0
expect_eq "standard error" "$(cat "$work/err")" ""
expect_eq "requests" "$(ls "$work" | grep -c '^asked\.')" 2

# catches_term PID: whether process PID runs quorvel and has its handler
# for SIGTERM in place. Until then the kernel drops a SIGTERM sent to the
# namespace's first process: while it is still unshare's child on its way
# to quorvel, and while quorvel starts, when a sanitizer's runtime may
# already catch signals of its own.
quorvel_exe=$(readlink -f "$QUORVEL")
catches_term() {
  local caught
  [[ $(readlink "/proc/$1/exe" 2>/dev/null) == "$quorvel_exe" ]] || return 1
  caught=$(sed -n 's/^SigCgt:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null)
  [[ -n $caught ]] && (((16#$caught >> ($(kill -l TERM) - 1) & 1) == 1))
}

# `docker stop` of a container whose first process is a waiting watch. The
# outer time limit only turns a watch that stays into a failure.
(cd "$work" && exec env "$token" LOCALAPPDATA="$work/state" APPDATA="$work/config" \
  QUORVEL_WATCH_DIR="$work/stopped-journal" timeout -k 5 300 unshare -fp --mount-proc "$QUORVEL" watch) \
  >"$work/watch.out" 2>"$work/watch.err" </dev/null &
run_pid=$!
init=
give_up=$((SECONDS + 120))
until [[ -n $init ]] && catches_term "$init"; do
  if ((SECONDS >= give_up)) || ! kill -0 "$run_pid" 2>/dev/null; then
    init=
    break
  fi
  sleep 0.05
  unshare_pid=$(pgrep -P "$run_pid" -x unshare)
  [[ -n $unshare_pid ]] && init=$(cat "/proc/$unshare_pid/task/$unshare_pid/children" 2>/dev/null | tr -d ' ')
done
if [[ -z $init ]]; then
  fail "a stopped container's watch: it never caught SIGTERM as the first process" \
    "$(cat "$work/watch.err")" "$(ps -o pid,ppid,stat,args --ppid "${unshare_pid:-$run_pid}")"
  kill -KILL "$run_pid" 2>/dev/null
  wait "$run_pid" 2>/dev/null
else
  kill -TERM "$init"
  rc=0
  wait "$run_pid" || rc=$?
  expect_eq "a stopped container's watch: exit status" "$rc" 143
fi
run_pid=

if ((failures)); then
  echo "$failures container init check(s) failed"
  exit 1
fi
echo "container init: all checks passed"
