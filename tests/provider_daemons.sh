#!/usr/bin/env bash
# A `command` worker that starts a daemon on every request: the daemon
# leaves its process group and session, and its parent ends, so it comes
# back to quorvel, which ends it with the request. That holds also where
# quorvel cannot read the daemon's environment to find its mark there:
# ssh-agent is set-group-ID and not dumpable, so its own user may not read
# it, and neither may root without CAP_SYS_PTRACE (as in a container); and
# for a daemon started with an empty environment. Each setting is tried as
# root and as a normal user.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work DAEMONS
umask 022

if ! command -v ssh-agent >/dev/null; then
  fail "ssh-agent is missing: scripts/setup installs it (openssh-client)"
fi

# The daemons, each started in the background of the worker's shell and
# recorded in the file `daemons` as "PID START" (START its start time in
# clock ticks since boot, so that a later process given its id is never
# taken for it).
declare -A daemons=(
  [ssh-agent]='eval "$(ssh-agent -s)" >/dev/null
pid=$SSH_AGENT_PID'
  # A stand-in that says itself it may not be looked at, as ssh-agent does.
  [not dumpable]='pid=$(python3 -c "
import ctypes, os, sys, time
if os.fork():
    os._exit(0)
os.setsid()
if os.fork():
    os._exit(0)
ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE
null = os.open(os.devnull, os.O_RDWR)
os.dup2(null, 0)
os.dup2(null, 2)
print(os.getpid(), flush=True)
os.dup2(null, 1)
time.sleep(300)
")'
  [empty environment]='env -i setsid sleep 300 </dev/null >/dev/null 2>&1 &
pid=$!'
)

# Who runs quorvel: root as it is, root without the capability that lets it
# read any process's environment (as in a container), and a normal user.
as_root_without_ptrace=(setpriv --bounding-set=-sys_ptrace --inh-caps=-sys_ptrace --)
as_user=(setpriv --reuid=4242 --regid=4242 --clear-groups --)
declare -A settings=([root]="" [root without CAP_SYS_PTRACE]="as_root_without_ptrace" [a normal user]="as_user")
if [[ $(id -u) != 0 ]]; then
  # Only the user this runs as.
  settings=([this user]="")
fi

# running PID START: whether the process PID that began at START still runs.
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  [[ ${fields[0]} != Z && ${fields[19]} == "$2" ]]
}

for setting in "${!settings[@]}"; do
  for daemon in "${!daemons[@]}"; do
    name="$daemon, $setting"
    dir=$work/run-$RANDOM$RANDOM
    mkdir -p "$dir/tmp"
    # The worker's turn and the judgement: a daemon each.
    two_requests "$dir" "${daemons[$daemon]}
echo \"\$pid \$(cut -d' ' -f22 /proc/\$pid/stat)\" >>daemons"
    runner=()
    case ${settings[$setting]} in
      as_root_without_ptrace) runner=("${as_root_without_ptrace[@]}") ;;
      as_user)
        runner=("${as_user[@]}")
        chmod 755 "$work"
        chown -R 4242:4242 "$dir"
        ;;
    esac
    rc=0
    (cd "$dir" && exec env "$token" HOME="$dir" TMPDIR="$dir/tmp" LOCALAPPDATA="$dir/state" \
      APPDATA="$dir/config" QUORVEL_WATCH_DIR="$dir/journal" "${runner[@]}" timeout 120 "$QUORVEL" run) \
      >"$dir/out" 2>"$dir/err" </dev/null || rc=$?
    expect_eq "$name: exit code" "$rc" 0
    expect_eq "$name: standard error" "$(cat "$dir/err")" ""
    started=$(wc -l <"$dir/daemons" 2>/dev/null || echo 0)
    expect_eq "$name: daemons started, one a request" "$started" 2
    left=()
    while read -r pid start; do
      give_up=$((SECONDS + 10))
      while running "$pid" "$start" && ((SECONDS < give_up)); do sleep 0.1; done
      if running "$pid" "$start"; then
        left+=("$pid")
        kill -KILL "$pid" 2>/dev/null
      fi
    done <"$dir/daemons"
    expect_eq "$name: daemons that outlived the run" "${left[*]}" ""
  done
done

if ((failures)); then
  echo "$failures provider daemon check(s) failed"
  exit 1
fi
echo "provider daemons: all checks passed"
