# Checks shared by the black-box scripts. A failing check is counted in
# `failures` and shown with its name and details; each script ends by
# exiting 1 when any failed.
failures=0
checks_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() {
  failures=$((failures + 1))
  echo "FAIL: $1"
  shift
  printf '  %s\n' "$@"
}

# Long outputs are cut in the message, never in the comparison.
expect_eq() {
  local name=$1 got=$2 want=$3
  [[ $got == "$want" ]] || fail "$name" "got:    ${got:0:800}" "wanted: ${want:0:800}"
}

# offered_commands TEXT: each shell command that TEXT offers as a mend,
# as printed between backquotes, one a line: `chmod …`, `mkdir …` and
# `quorvel …`, so that a test can run it as a user would.
offered_commands() {
  grep -o '`[^`]*`' <<<"$1" | tr -d '`' | grep -E '^(chmod|mkdir|quorvel) ' || true
}

# Prints the Python expression $2 over the JSON document in file $1 (`doc`).
json_value() {
  python3 -c 'import json, sys; doc = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"
}

# running PID [START]: whether process PID runs: it exists and has not
# ended (a zombie waiting for its reaper has), and, with START (its start
# time in clock ticks since boot, field 22 of /proc/PID/stat), began then,
# so that a later process given the same id is never taken for it.
running() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  [[ -n ${fields[0]-} && ${fields[0]} != Z && ${fields[0]} != X && ( -z ${2-} || ${fields[19]} == "$2" ) ]]
}

# skip_without_pid_namespace: ends the script as skipped where it cannot
# make a pid namespace of its own (only root can, here).
skip_without_pid_namespace() {
  if [[ $(id -u) != 0 ]]; then
    echo "SKIP: only root can make a pid namespace of its own here"
    exit 0
  fi
  if ! unshare -fp --mount-proc true 2>/dev/null; then
    echo "SKIP: this system makes no pid namespace"
    exit 0
  fi
}

# processes_of TOKEN [PGID...]: one line per process that has not ended and
# either carries TOKEN (a NAME=VALUE entry) in its environment or belongs to
# one of the groups: its pid, its group and its command line. Runs on
# $python when the script found its interpreter, else on python3.
processes_of() {
  "${python:-python3}" - "$@" <<'PY'
import os, sys
token = sys.argv[1].encode()
groups = {int(g) for g in sys.argv[2:]}
for pid in filter(str.isdigit, os.listdir('/proc')):
    try:
        with open(f'/proc/{pid}/stat', 'rb') as f:
            stat = f.read()
        state, _, group = stat[stat.rindex(b')') + 2:].split()[:3]
        if state in (b'Z', b'X'):
            continue
        try:
            with open(f'/proc/{pid}/environ', 'rb') as f:
                env = f.read().split(b'\0')
        except OSError:
            env = []
        if int(group) in groups or token in env:
            with open(f'/proc/{pid}/cmdline', 'rb') as f:
                cmd = f.read().replace(b'\0', b' ').decode(errors='replace')
            print(pid, int(group), cmd)
    except (OSError, ValueError):
        pass
PY
}

# start_work NAME: a fresh work directory in $work, and in $token the
# variable (QUORVEL_NAME_TEST=$work) that every process of a run the script
# starts with it inherits. At exit the run in $run_pid, every process still
# carrying the token and the directory go.
start_work() {
  work=$(mktemp -d)
  token="QUORVEL_$1_TEST=$work"
  run_pid=
  trap end_work EXIT
}

end_work() {
  [[ -n $run_pid ]] && kill -KILL "$run_pid" 2>/dev/null
  leftovers | while read -r pid _; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}

# for_other_users: for a script that runs the program as another user; call
# it once $work is made, before anything is put there. That user must reach
# the program, the scratch folder and a temporary folder wherever the
# checkout and the caller's TMPDIR lie (a clone in root's 0700 home,
# TMPDIR=~/tmp): where a user of no group cannot pass through the folder
# that holds $work, $work is made again below /tmp (and the token follows
# it). $work becomes 0711, QUORVEL a copy in $work/bin (0755), and TMPDIR
# $work/tmp (1777, as /tmp is), which the script's own temporary files and
# the runs of every user then share.
for_other_users() {
  if [[ $(id -u) == 0 ]] && ! setpriv --reuid=65534 --regid=65534 --clear-groups -- test -x "${work%/*}"; then
    local made=$work
    rmdir "$work"
    work=$(mktemp -d -p /tmp)
    [[ -z ${token-} ]] || token=${token/"$made"/"$work"}
  fi
  chmod 0711 "$work"
  mkdir -m 0755 "$work/bin"
  mkdir -m 1777 "$work/tmp"
  cp "$QUORVEL" "$work/bin/quorvel"
  export QUORVEL=$work/bin/quorvel TMPDIR=$work/tmp
}

# leftovers [PGID...]: the processes of the run, and of the groups given
# (see processes_of).
leftovers() {
  processes_of "$token" "$@"
}

# no_leftovers NAME [PGID...]: fails when a process of the run, or of the
# groups given, outlived it, and ends those processes. Killed processes may
# take a moment to be gone.
no_leftovers() {
  local name=$1 left give_up=$((SECONDS + 10))
  shift
  while :; do
    left=$(leftovers "$@")
    [[ -z $left ]] && return
    ((SECONDS < give_up)) || break
    sleep 0.1
  done
  fail "$name: processes outlived the run" "$left"
  leftovers "$@" | while read -r pid _; do kill -KILL "$pid" 2>/dev/null; done
}

# split_with_done_judge DIR: writes DIR/quorvel.yaml, a `tavrin` worker
# with one `command` judge, DIR/judge.sh, that finds the task done at once.
split_with_done_judge() {
  cat >"$1/judge.sh" <<'JUDGE'
#!/bin/sh
IFS= read -r req
echo '{"completion":true,"reason":"hello.txt is there"}'
JUDGE
  chmod +x "$1/judge.sh"
  cat >"$1/quorvel.yaml" <<'YAML'
task: create hello.txt
provider:
  kind: split
  skill:
    kind: tavrin
  judges:
    - kind: command
      command: ["./judge.sh"]
YAML
}

# tavrin_judge_side DIR: writes DIR/quorvel.yaml, a `tavrin` provider run by
# DIR/fake-tavrin, a fake tavrin program that logs each call's arguments to
# DIR/calls/N.args and finds the task done.
tavrin_judge_side() {
  mkdir -p "$1/calls"
  cat >"$1/fake-tavrin" <<'FAKE'
#!/bin/sh
n=$(( $(ls calls | grep -c args) + 1 ))
printf '%s\n' "$@" > "calls/$n.args"
cat > /dev/null
report() {
  printf '{"schema_version":"0.11","tavrin_version":"0.24.0","prompt":"p","fork":false,'
  printf '"permission_mode":"read-only","bypass_permissions":false,"dry_run":false,"config_files":[],'
  printf '"results":[{"harness":"claude","harness_id":"claude","bin":"claude","available":true,"status":"ok",'
  printf '"command":[],"output_format":"json","usage":{"input_tokens":1},"stdout":"","stderr":"",'
  printf '"session_id":"s-%s","text":%s}]}' "$n" "$1"
}
case " $* " in
  *" role=worker "*) report '"created hello.txt"' ;;
  *" role=supervisor "*) report '"{\"completion\": true, \"reason\": \"hello.txt is there\"}"' ;;
esac
FAKE
  chmod +x "$1/fake-tavrin"
  cat >"$1/quorvel.yaml" <<'YAML'
provider:
  kind: tavrin
  bin: ./fake-tavrin
task: create hello.txt
user:
  persona: a careful lead
YAML
}

# note_defaults DIR: the fake tavrin program of DIR (tavrin_judge_side)
# also notes, on each call that is given the judge-side defaults file, the
# file, its folder's mode and its content in DIR/calls/N.defaults; and then
# waits while DIR/hold is there.
note_defaults() {
  mv "$1/fake-tavrin" "$1/fake-tavrin.logged"
  cat >"$1/fake-tavrin" <<'FAKE'
#!/bin/sh
n=$(( $(ls calls | grep -c args) + 1 ))
for a; do
  case $a in
    */judge-defaults-v1.toml)
      printf '%s %s %s\n' "$a" "$(stat -c %a "${a%/*}")" "$(cat "$a")" >>"calls/$n.defaults"
      while [ -e hold ]; do sleep 0.1; done ;;
  esac
done
exec ./fake-tavrin.logged "$@"
FAKE
  chmod +x "$1/fake-tavrin"
}

# expect_run_defaults NAME DIR REFUSED WHY: the run in DIR (note_defaults),
# its exit code in $rc and its standard error in $err, could not write the
# judge-side defaults file REFUSED, in quorvel's state folder, for WHY. It
# warned once and went on: its judges were handed the file of a folder made
# for the run below $TMPDIR, private, and that folder is gone.
expect_run_defaults() {
  expect_defaults_moved "$1" "$2" \
    "quorvel: warning — provider error (judge-defaults): could not write quorvel's judge-side defaults to \`$3\`: $4; this run keeps them in \`{file}\` instead, removed at its end"
}

# expect_defaults_moved NAME DIR WARNING: as expect_run_defaults, for a run
# whose warning about its judge-side defaults is WARNING, in which {file}
# stands for the file of the folder made for the run.
expect_defaults_moved() {
  local name=$1 dir=$2 want=$3 file
  expect_eq "$name: exit code" "$rc" 0
  file=$(cat "$dir"/calls/*.defaults 2>/dev/null | cut -d' ' -f1 | sort -u)
  [[ $file == "$TMPDIR"/quorvel-*/judge-defaults-*/judge-defaults-v1.toml ]] ||
    fail "$name: the run's own file is below \$TMPDIR" "$file"
  expect_eq "$name: the warning" "$(grep -E "judge-side defaults|the judges get their" <<<"$err")" "${want//\{file\}/$file}"
  expect_eq "$name: what its judges were handed" "$(cat "$dir"/calls/*.defaults 2>&1 | sort -u)" \
    "$file 700 mode = \"read-only\""
  [[ -n $file && ! -e ${file%/*} ]] || fail "$name: the run's own folder outlived it" "$(ls -la "${file%/*}" 2>&1)"
}

# two_requests DIR [PRELUDE]: writes DIR/quorvel.yaml, a run of two
# requests to one `command` provider, DIR/worker.sh: the worker's turn,
# which it ends at once, and the judgement of `done_when`. PRELUDE, shell
# text, runs first in every request.
two_requests() {
  cat >"$1/worker.sh" <<SH
#!/bin/sh
IFS= read -r request
${2:-}
case \$request in
  '{"op":"respond"'*) echo '{"message":"created hello.txt","done":true}' ;;
  *) echo '{"value":true,"reason":"hello.txt is there"}' ;;
esac
SH
  chmod +x "$1/worker.sh"
  printf 'provider:\n  kind: command\n  command: ["./worker.sh"]\ntask: create hello.txt\nuser:\n  done_when: hello.txt is there\n' \
    >"$1/quorvel.yaml"
}

# report_writer DIR: DIR/q.yaml, a run whose `command` worker (DIR/agent.sh)
# completes its one turn at once with "wrote the report", leaving a file
# `asked` behind at each request.
report_writer() {
  cat >"$1/agent.sh" <<'EOF'
#!/bin/sh
IFS= read -r req
: >asked
case $req in
  "{\"op\":\"respond\""*) echo '{"message":"wrote the report"}' ;;
  "{\"op\":\"supervisor\""*) echo '{"completion":true,"reason":"done"}' ;;
esac
EOF
  chmod 755 "$1/agent.sh"
  printf '%s\n' 'provider:' '  kind: command' '  command: ["./agent.sh"]' 'task: write the report' >"$1/q.yaml"
}

# expect_report NAME FILE FORMAT: FILE holds the whole output of a completed
# report_writer run.
expect_report() {
  local name=$1 file=$2 format=$3
  if [[ $format == json ]]; then
    expect_eq "$name: the report" "$(json_value "$file" '(doc["schema_version"], doc["transcript"]["messages"][-1]["content"])' 2>&1)" "(14, 'wrote the report')"
  else
    expect_eq "$name: the summary's last lines" "$(tail -n 2 "$file" 2>&1)" $'Status: completed\nUsage: none reported'
  fi
}

# journal_queue DIR: the queue a run announced in the journal folder DIR
# (its QUORVEL_WATCH_DIR), once it has; empty before.
journal_queue() {
  local announcement
  for announcement in "$1"/*.json; do
    [[ -e $announcement && $(<"$announcement") =~ \"queue\":\"([^\"]+)\" ]] && echo "${BASH_REMATCH[1]}"
  done
}

# journal_log DIR: the log of the run's journal in DIR, once the run has
# announced it and appended to it.
journal_log() {
  local queue
  queue=$(journal_queue "$1")
  [[ -n $queue && -e $1/$queue.jsonl ]] && echo "$1/$queue.jsonl"
}

# journal_ends_with_failure NAME DIR SIGNAL...: the last record of the
# journal in DIR is the failure naming SIGNAL (or one of the SIGNALS given),
# and no other record closes the run.
journal_ends_with_failure() {
  local name=$1 dir=$2 log verdict
  shift 2
  log=$(journal_log "$dir")
  if [[ -z $log ]]; then
    fail "$name: no journal"
    return
  fi
  verdict=$("${python:-python3}" - "$log" "$@" <<'PY'
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
closing = [i for i, r in enumerate(records) if r.get("type") in ("failure", "result")]
last = records[-1] if records else {}
endings = [f"the run was interrupted by SIG{signal}" for signal in sys.argv[2:]]
if closing != [len(records) - 1]:
    print(f"closing records at {closing} of {len(records)}; the last is {json.dumps(last)[:300]}")
elif last.get("type") != "failure" or last["error"]["message"] not in endings:
    print(f"the last record is {json.dumps(last)[:300]}")
PY
  )
  [[ -z $verdict ]] || fail "$name: the journal does not end with the failure record alone" "$verdict"
}

# quorvel_run SIGNALS ARGS...: runs `$quorvel run ARGS` in $dir as the
# command in the array `runner` makes it run (none: as this user), with its
# home, temporary, state and configuration folders and its journal in $dir,
# $dir/bin first on PATH, and its outputs in $dir/out and $dir/err. Without
# SIGNALS it runs to its end and rc is its exit code; the outer time-out
# only turns a hang into a failure (124). With SIGNALS (send_signals.py's
# list), it runs as at a terminal until $dir/held appears, then gets them,
# and rc says how it ended.
quorvel_run() {
  local signals=$1
  shift
  local command=(env "$token" HOME="$dir" TMPDIR="$dir/tmp" LOCALAPPDATA="$dir/state" APPDATA="$dir/config"
    QUORVEL_WATCH_DIR="$dir/journal" PATH="$dir/bin:$PATH" "${runner[@]}" "$quorvel" run "$@")
  if [[ -z $signals ]]; then
    rc=0
    (cd "$dir" && exec timeout 120 "${command[@]}") >"$dir/out" 2>"$dir/err" </dev/null || rc=$?
  else
    rc=$(cd "$dir" && "${python:-python3}" "$checks_dir/send_signals.py" "$dir/out" "$dir/err" "$dir/held" \
      "$signals" "${command[@]}")
  fi
}
