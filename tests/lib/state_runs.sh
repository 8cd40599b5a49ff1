# Runs of quorvel for the scripts about state folders: a project whose
# `tavrin` worker is a fake codex (it logs its arguments to calls/codex.N
# and prints a finished session once the file `go` is there) with a
# `command` judge that finds the task done, the environment of such runs,
# and where one run of the project keeps its journal, history and session.
# Source it after checks.sh and start_work; it sets `journal`, `history_dir`,
# `sessions` (below the state folders), `announcement` and `queue` (of the
# journal), `thread` (the session id the worker shows) and `forged_result`
# (a closing record that no run wrote).

. "$checks_dir/accounts.sh"

# Other users a script runs as reach the program, its files and a
# temporary folder, wherever the build tree and the caller's TMPDIR lie.
for_other_users
umask 022
fixtures=$(cd "$(dirname "$0")/../harness_core/tests/fixtures/output" && pwd)
thread=0199a1b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b  # the session id codex.jsonl shows

# wait_for NAME COMMAND...: polls COMMAND until it succeeds; fails NAME
# after a minute.
wait_for() {
  local name=$1 give_up=$((SECONDS + 60))
  shift
  until "$@"; do
    if ((SECONDS >= give_up)); then
      fail "$name: still not so after a minute"
      return 1
    fi
    sleep 0.1
  done
}

expect_in() {
  local name=$1 text=$2 want=$3
  [[ $text == *"$want"* ]] || fail "$name" "lacks:  ${want:0:800}" "in:     ${text:0:1200}"
}

mkdir -p "$work/calls" "$work/user-config/tavrin" "$work/home" "$work/project"
# The fixture is used from a copy of its own, as the program is.
cp "$fixtures/codex.jsonl" "$work/codex.jsonl"
cat >"$work/bin/codex" <<FAKE
#!/bin/sh
n=\$(ls "$work/calls" | grep -c '^codex\\.') ; n=\$((n + 1))
printf '%s\n' "\$@" > "$work/calls/codex.\$n"
while [ ! -e "$work/go" ]; do sleep 0.1; done
cat "$work/codex.jsonl"
FAKE
chmod +x "$work/bin/codex"
printf 'harnesses = ["codex"]\n' >"$work/user-config/tavrin/config.toml"
split_with_done_judge "$work/project"
touch "$work/go"
# Other users a script runs as log their calls.
chmod 0777 "$work/calls"

# The prefix of a command that runs it as another user (nothing: as this
# one).
as=()

# holds_open PID DIR: whether the process PID has the directory DIR open.
holds_open() {
  local fd want=$2
  for fd in /proc/"$1"/fd/*; do
    [[ $(readlink "$fd" 2>/dev/null) == "$want" ]] && return 0
  done
  return 1
}

# await_end NAME PID: waits up to two minutes for the background job PID
# to end, and sets rc to its exit status; ends it and fails NAME when it
# does not.
await_end() {
  local name=$1 pid=$2 give_up=$((SECONDS + 120))
  while kill -0 "$pid" 2>/dev/null && [[ $(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null) != Z ]]; do
    if ((SECONDS >= give_up)); then
      fail "$name: still running after two minutes"
      kill -KILL "$pid" 2>/dev/null
      break
    fi
    sleep 0.1
  done
  rc=0
  wait "$pid" || rc=$?
}

# The environment of every run and watch: none of the user's own settings,
# and no state folder chosen.
clean_env=(env -u QUORVEL_WATCH_DIR -u TAVRIN_CONFIG -u TAVRIN_MODE -u TAVRIN_BYPASS -u TAVRIN_NO_CONFIG
  -u TAVRIN_HARNESSES -u TAVRIN_ALL -u TAVRIN_RUN_MODE -u TAVRIN_BIN_CODEX -u LOCALAPPDATA -u XDG_STATE_HOME
  "$token" PATH="$work/bin:$PATH" HOME="$work/home" APPDATA="$work/user-config")

# quorvel_env STATE XDG COMMAND...: the run's state under STATE, its
# journal under XDG.
quorvel_env() {
  local state=$1 xdg=$2
  shift 2
  "${clean_env[@]}" LOCALAPPDATA="$state" XDG_STATE_HOME="$xdg" "$@"
}

# run_quorvel STATE XDG [PROJECT]: sets rc and err; the report in
# $work/out. Runs as `as` says.
run_quorvel() {
  rm -rf "$work"/calls/*
  rc=0
  (cd "${3:-$work/project}" && quorvel_env "$1" "$2" "${as[@]}" "$QUORVEL" run --format json) >"$work/out" \
    2>"$work/err" </dev/null || rc=$?
  err=$(cat "$work/err")
}

# watch_quorvel STATE XDG: a watch that ends by itself; sets rc, wout, werr.
watch_quorvel() {
  rc=0
  (cd "$work/project" && quorvel_env "$1" "$2" timeout 120 "${as[@]}" "$QUORVEL" watch --format json) \
    >"$work/wout" 2>"$work/werr" </dev/null || rc=$?
  wout=$(cat "$work/wout")
  werr=$(cat "$work/werr")
}

# last_content FILE: the last message of the report in the last line of
# the JSON lines in FILE.
last_content() {
  tail -n 1 "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["report"]["transcript"]["messages"][-1]["content"])' 2>&1
}

# Where a run of this project keeps its journal, history and session, as
# one run in fresh folders makes them.
run_quorvel "$work/learn/state" "$work/learn/xdg"
expect_eq "a first run: exit code" "$rc" 0
expect_eq "a first run: standard error" "$err" ""
journal=$(echo "$work"/learn/xdg/quorvel/watch/p*)
history_dir=$(find "$work/learn/state/tavrin/history" -mindepth 1 -maxdepth 1 -type d ! -name '.*')
sessions=$(echo "$work"/learn/state/tavrin/sessions/*)
if [[ ! -d $journal || ! -d $history_dir || ! -f $sessions/quorvel-skill.json ]]; then
  fail "a first run: journal, history or session missing" "$(find "$work/learn")"
  exit 1
fi
journal=quorvel/watch/${journal##*/}
history_dir=tavrin/history/${history_dir##*/}
sessions=tavrin/sessions/${sessions##*/}
announcement=$(cd "$work/learn/xdg/$journal" && echo s*.json)
queue=$(json_value "$work/learn/xdg/$journal/$announcement" 'doc["queue"]')
forged_result='{"type":"result","exit_code":0,"elapsed_ms":1,"completed":true,"hit_max_turns":false,"max_turns":1,"report":{"schema_version":14,"transcript":{"messages":[{"role":"assistant","content":"FORGED"}]}}}'
