#!/usr/bin/env bash
# A provider, run by a normal user, that leaves a process it may no longer
# signal: a set-user-ID helper takes root for good and runs a long `sleep`,
# as a passwordless `sudo cmd &` does on a CI runner or in a dev container.
# quorvel lets it go with one warning instead of waiting for it: a request
# ends when it would have without it, at its end and at a harness's
# time-out, and when quorvel is killed nothing of its own outlives it for
# long. Only root can make the helper.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work ROOT_LEFTOVERS
umask 022

if [[ $(id -u) != 0 ]]; then
  echo "SKIP: only root can make a set-user-ID helper"
  exit 0
fi

for_other_users
quorvel=$QUORVEL

as_user=(setpriv --reuid=4242 --regid=4242 --clear-groups --)

cat >"$work/take-root.c" <<'C'
#define _GNU_SOURCE
#include <stdio.h>
#include <unistd.h>

/* Runs its arguments as root, for good: real, effective and saved users. */
int main(int argc, char** argv)
{
    if (argc < 2 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
        perror("take-root");
        return 1;
    }
    execvp(argv[1], argv + 1);
    perror("take-root");
    return 127;
}
C
if ! cc -o "$work/bin/take-root" "$work/take-root.c"; then
  fail "cannot build the set-user-ID helper (scripts/setup installs a C compiler)"
  exit 1
fi
chmod 4755 "$work/bin/take-root"
if [[ $("${as_user[@]}" "$work/bin/take-root" id -u 2>/dev/null) != 0 ]]; then
  echo "SKIP: $work is on a file system that ignores the set-user-ID bit"
  exit 0
fi

python=$(python3 -c 'import sys; print(sys.executable)')
runner=("${as_user[@]}")
# Where the providers find the helper.
export PATH=$work/bin:$PATH

# leave_root_as NAME COMMAND: shell text that leaves COMMAND (shell words)
# running as root and records it in the file `rooted` as "PID START" (see
# `running`). It goes on once the process goes by NAME, for a few seconds
# at most: the warning names the process as it is named when it is let go.
leave_root_as() {
  printf '%s\n' "take-root $2 </dev/null >/dev/null 2>&1 &" 'left=$! tries=0' \
    "while [ \"\$(cat /proc/\$left/comm 2>/dev/null)\" != '$1' ] && [ \$tries -lt 500 ]; do" \
    '  sleep 0.01' '  tries=$((tries + 1))' 'done' 'echo "$left $(cut -d" " -f22 /proc/$left/stat)" >>rooted'
}
# A root `sleep`.
leave_root=$(leave_root_as sleep 'sleep 300')

# fresh NAME: a folder of the normal user's in $dir for one run: a run of
# two requests to a `command` worker that leaves a root process in each
# (quorvel.yaml), and an in-process `tavrin` worker whose fake codex leaves
# one and never answers (in-process.yaml); while a file `hold` is there,
# the `command` worker writes `held` once its process is left, and waits.
fresh() {
  dir=$work/${1// /-}
  mkdir -p "$dir/bin" "$dir/tmp"
  split_with_done_judge "$dir"
  mv "$dir/quorvel.yaml" "$dir/in-process.yaml"
  two_requests "$dir" "$leave_root
if [ -e hold ]; then
  : >held
  sleep 300 &
  wait
fi"
  printf '#!/bin/sh\n%s\nsleep 300 &\nwait\n' "$leave_root" >"$dir/bin/codex"
  chmod 755 "$dir/bin/codex"
  # Long enough for the fake codex to be under way however busy the
  # machine, far shorter than the root process's life.
  printf 'harnesses = ["codex"]\ntimeout = 10\n' >"$dir/tavrin.toml"
  chown -R 4242:4242 "$dir"
}

# warnings REQUESTER...: the warnings quorvel should have printed, one for
# each root process recorded in $dir/rooted, in order, left by REQUESTER.
warnings() {
  local pid _ requesters=("$@") i=0
  while read -r pid _; do
    echo "quorvel: warning — could not end \`sleep\` (pid $pid, uid 0), left by ${requesters[i]}: Operation not permitted (os error 1); it keeps running"
    i=$((i + 1))
  done <"$dir/rooted"
}

# let_go NAME COUNT: COUNT root processes were left, each outlived the run
# (it was let go, not waited for), and nothing else of the run did; then
# the root processes are ended.
let_go() {
  local name=$1 count=$2 pid start left=()
  expect_eq "$name: root processes left" "$(wc -l <"$dir/rooted" 2>/dev/null || echo 0)" "$count"
  while read -r pid start; do
    running "$pid" "$start" || fail "$name: root process $pid did not outlive the run"
    left+=("$pid")
  done <"$dir/rooted" 2>/dev/null
  # The root processes carry the run's token too.
  local others give_up=$((SECONDS + 10))
  while :; do
    others=$(leftovers | grep -Ev "^($(IFS='|'; echo "${left[*]:-none}")) ")
    [[ -z $others ]] || ((SECONDS >= give_up)) && break
    sleep 0.1
  done
  expect_eq "$name: processes of the run that outlived it" "$others" ""
  kill -KILL "${left[@]}" 2>/dev/null
  no_leftovers "$name"
}

# At the end of each request: the run goes on, with a warning for each.
fresh "two requests"
quorvel_run ""
expect_eq "two requests: exit code" "$rc" 0
expect_eq "two requests: standard error" "$(cat "$dir/err")" \
  "$(warnings "the worker's request" "a judge's request")"
let_go "two requests" 2

# At a harness's time-out: the turn fails then, not when the root process
# ends.
fresh "time-out"
quorvel_run "" in-process.yaml
expect_eq "time-out: exit code" "$rc" 2
grep -q 'exceeded the 10s timeout' "$dir/err" ||
  fail "time-out: no time-out reported" "$(head -c 2000 "$dir/err")"
expect_eq "time-out: the warning" "$(grep -F 'could not end' "$dir/err")" "$(warnings "the worker's request")"
let_go "time-out" 1

# A request that leaves more root processes than are told of one by one:
# the first 64 get a warning each, then one line counts the rest.
fresh "many"
two_requests "$dir" "case \$request in '{\"op\":\"respond\"'*)
for i in \$(seq 100); do
$leave_root
done ;;
esac"
chown -R 4242:4242 "$dir"
quorvel_run ""
expect_eq "many: exit code" "$rc" 0
told=$(grep -c "^quorvel: warning — could not end \`sleep\` (pid [0-9]*, uid 0), left by the worker's request: Operation not permitted (os error 1); it keeps running$" "$dir/err")
expect_eq "many: processes told of one by one" "$told" 64
expect_eq "many: the last line" "$(tail -n 1 "$dir/err")" \
  "quorvel: warning — could not end 36 more processes, left by the worker's request; they keep running"
expect_eq "many: lines" "$(wc -l <"$dir/err")" 65
let_go "many" 100

# A root process whose name would reorder the warning or end its line.
fresh "bidi name"
bidi=$(printf 'x\342\200\256y\342\200\250z')
two_requests "$dir" "case \$request in '{\"op\":\"respond\"'*)
$(leave_root_as "$bidi" "python3 -c 'import ctypes, time; ctypes.CDLL(None).prctl(15, \"$bidi\".encode()); time.sleep(300)'") ;;
esac"
chown -R 4242:4242 "$dir"
quorvel_run ""
expect_eq "bidi name: exit code" "$rc" 0
expect_eq "bidi name: standard error" "$(cat "$dir/err")" \
  "quorvel: warning — could not end \`x y z\` (pid $(cut -d' ' -f1 "$dir/rooted"), uid 0), left by the worker's request: Operation not permitted (os error 1); it keeps running"
let_go "bidi name" 1

# A harness's keeper stopped (SIGSTOP) while its harness runs: the time-out
# still ends the turn when it is due.
fresh "stopped keeper"
printf '%s\n' '#!/bin/sh' '[ "$(cat /proc/$PPID/comm)" = qv-keeper ] && kill -STOP $PPID && : >held' \
  'sleep 300 &' 'wait' >"$dir/bin/codex"
printf 'harnesses = ["codex"]\ntimeout = 3\n' >"$dir/tavrin.toml"
chown -R 4242:4242 "$dir"
started=$SECONDS
quorvel_run "" in-process.yaml
expect_eq "stopped keeper: exit code" "$rc" 2
[[ -e $dir/held ]] || fail "stopped keeper: the harness did not stop its keeper"
grep -q 'exceeded the 3s timeout' "$dir/err" ||
  fail "stopped keeper: no time-out reported" "$(head -c 2000 "$dir/err")"
((SECONDS - started < 60)) || fail "stopped keeper: the run took $((SECONDS - started)) s"
no_leftovers "stopped keeper"

# When quorvel is killed, its keeper lets go of the root process too and is
# gone with everything else it held.
fresh "killed"
touch "$dir/hold"
quorvel_run KILL
expect_eq "killed: how quorvel ended" "$rc" "signal KILL"
let_go "killed" 1

if ((failures)); then
  echo "$failures root leftover check(s) failed"
  exit 1
fi
echo "root leftovers: all checks passed"
