#!/usr/bin/env bash
# `quorvel run` against `command` providers that misbehave: a reply that
# never ends, a reply buried under line feeds, a provider whose child leaves
# its process group and lingers (with and without a storm of signals), and
# a journal that grows past `ulimit -f`. None of them may crash the run,
# blow up its memory or leave a process behind.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work HOSTILE

# The interpreter itself, found once: a version manager's shim in front of
# it can take seconds a start.
python=$(python3 -c 'import sys; print(sys.executable)')

# python_program FILE: writes the Python program on standard input to FILE,
# runnable with that interpreter.
python_program() {
  { echo "#!$python"; cat; } >"$1"
  chmod +x "$1"
}

# The providers. Each reads its request line, then misbehaves.
python_program "$work/endless.py" <<'PY'
# A reply whose line never ends.
import sys
sys.stdin.readline()
out = sys.stdout.buffer
out.write(b'{"message":"')
chunk = b"x" * 65536
while True:
    out.write(chunk)
PY

python_program "$work/blank_tail.py" <<'PY'
# A valid reply, then 10 MB of line feeds.
import sys
sys.stdin.readline()
out = sys.stdout.buffer
out.write(b'{"message":"created hello.txt","done":true}\n')
out.write(b"\n" * (10 * 1024 * 1024))
PY

# Starts a child that leaves the process group for a session of its own,
# as a daemon does, and lingers. With a file `hold`, the provider itself
# then holds too, after writing `held`.
python_program "$work/daemon.py" <<'PY'
import os, sys, time
sys.stdin.readline()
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
if os.path.exists("hold"):
    with open("held.tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename("held.tmp", "held")
    time.sleep(300)
print('{"message":"created hello.txt","done":true}', flush=True)
PY

# A `tavrin` program whose run report never ends.
cat >"$work/endless-tavrin" <<'SH'
#!/bin/sh
cat >/dev/null
printf '{"schema_version":"0.11","results":[{"text":"'
exec tr '\0' x </dev/zero
SH
chmod +x "$work/endless-tavrin"
printf 'provider:\n  kind: tavrin\n  bin: ./endless-tavrin\ntask: create hello.txt\n' >"$work/endless_tavrin.yaml"

# A plain reply, to measure a run against.
python_program "$work/plain.py" <<'PY'
import sys
sys.stdin.readline()
print('{"message":"created hello.txt","done":true}')
PY

# A reply large enough that its journal record goes past `ulimit -f`.
python_program "$work/large.py" <<'PY'
import json, sys
sys.stdin.readline()
print(json.dumps({"message": "y" * 300000, "done": True}))
PY

for provider in endless blank_tail daemon plain large; do
  printf 'provider:\n  kind: command\n  command: ["./%s.py"]\ntask: create hello.txt\n' "$provider" \
    >"$work/$provider.yaml"
done

# quorvel_env NAME: the environment of one run: its own journal and state.
quorvel_env() {
  echo "$token" QUORVEL_WATCH_DIR="$work/journal-${1// /-}" LOCALAPPDATA="$work/state" APPDATA="$work/user-config"
}

# run_case NAME CONFIG: runs quorvel to its end; sets rc and maxrss (the
# peak resident size in KiB of quorvel or any process it waited for).
run_case() {
  local name=$1 config=$2
  rm -f "$work/hold" "$work/held"
  maxrss=$(cd "$work" && "$python" - "$QUORVEL" "$config" $(quorvel_env "$name") <<'PY'
import os, subprocess, sys
program, config, *env = sys.argv[1:]
environment = dict(os.environ, **dict(entry.split("=", 1) for entry in env))
with open("out", "wb") as out, open("err", "wb") as err:
    child = subprocess.Popen([program, "run", config, "--format", "json"], stdin=subprocess.DEVNULL,
                             stdout=out, stderr=err, env=environment)
    _, status, usage = os.wait4(child.pid, 0)
code = os.waitstatus_to_exitcode(status)
print(usage.ru_maxrss)
sys.exit(code if code >= 0 else 128 - code)
PY
  )
  rc=$?
}

# watch_ends NAME CODE: a watch of the run's journal ends by itself with CODE.
watch_ends() {
  local rc=0
  (cd "$work" && env $(quorvel_env "$1") timeout 60 "$QUORVEL" watch) >"$work/watch.out" 2>"$work/watch.err" \
    </dev/null || rc=$?
  expect_eq "$1: watch exit code" "$rc" "$2"
}

# A reply that never ends fails the request at the output limit, whether a
# `command` provider or a `tavrin` program writes it: the run publishes its
# failure, so a watch ends, and exits 2.
for row in "endless command provider|endless.yaml|provider did not complete" \
  "endless tavrin program|endless_tavrin.yaml|tavrin did not complete"; do
  IFS='|' read -r name config error <<<"$row"
  run_case "$name" "$config"
  expect_eq "$name: exit code" "$rc" 2
  grep -qF "$error: standard output exceeded the 256 MiB limit" "$work/err" ||
    fail "$name: the error does not name the limit" "$(head -c 600 "$work/err")"
  watch_ends "$name" 2
  no_leftovers "$name"
done

# Blank lines cost next to nothing: the 10 MB of them add little to what a
# run with a plain reply holds at its peak.
run_case plain plain.yaml
expect_eq "plain reply: exit code" "$rc" 0
plain_rss=$maxrss
run_case blank_tail blank_tail.yaml
expect_eq "line feeds after the reply: exit code" "$rc" 0
expect_eq "line feeds after the reply: the reply" \
  "$(json_value "$work/out" 'doc["transcript"]["messages"][1]["content"]')" "created hello.txt"
((maxrss - plain_rss < 100 * 1024)) ||
  fail "line feeds after the reply: peak resident size" "${maxrss} KiB, against ${plain_rss} KiB for a plain reply"

# A child that left the provider's process group is ended with the request.
run_case daemon daemon.yaml
expect_eq "escaped child: exit code" "$rc" 0
no_leftovers "escaped child"

# storm NAME SIGNALS STATUSES: runs the daemon provider until it holds with
# its escaped child running, sends each of SIGNALS (comma-separated) at
# once, and expects one of STATUSES (comma-separated) and nothing left.
storm() {
  local name=$1 signals=$2 statuses=$3
  rm -f "$work/held"
  touch "$work/hold"
  # Job control gives the run its own process group and leaves SIGINT at
  # its default, as at a terminal.
  set -m
  (cd "$work" && exec env $(quorvel_env "$name") "$QUORVEL" run daemon.yaml --format json) \
    >"$work/out" 2>"$work/err" </dev/null &
  run_pid=$!
  set +m
  for _ in $(seq 600); do
    [[ -e $work/held ]] && break
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -e $work/held ]] || fail "$name: the provider never held" "$(cat "$work/err")"
  local signal
  for signal in ${signals//,/ }; do
    kill -s "$signal" "$run_pid" 2>/dev/null
  done
  local rc=0
  # (The shell's own notice of a job ended by a signal is not wanted.)
  { wait "$run_pid" || rc=$?; } 2>/dev/null
  run_pid=
  [[ ,$statuses, == *",$rc,"* ]] || fail "$name: exit status $rc, expected one of $statuses"
  no_leftovers "$name"
  rm -f "$work/hold"
}

storm "SIGINT" INT 130
storm "SIGTERM" TERM 143
storm "SIGHUP" HUP 129
storm "signal storm" INT,TERM,HUP,INT,TERM,HUP 129,130,143

# A journal past the file-size limit: publishing warns once and the run
# goes on to its normal end. The report goes through a pipe, which the
# limit does not touch.
(cd "$work" && ulimit -f 64 && exec env $(quorvel_env large) "$QUORVEL" run large.yaml --format json) \
  2>"$work/err" </dev/null | cat >"$work/out"
rc=${PIPESTATUS[0]}
expect_eq "journal past ulimit -f: exit code" "$rc" 0
expect_eq "journal past ulimit -f: warnings" "$(grep -c "could not publish this run" "$work/err")" 1
expect_eq "journal past ulimit -f: the reply" \
  "$(json_value "$work/out" 'len(doc["transcript"]["messages"][1]["content"])')" 300000

if ((failures)); then
  echo "$failures hostile provider check(s) failed"
  exit 1
fi
echo "hostile provider output: all checks passed"
