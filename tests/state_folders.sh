#!/usr/bin/env bash
# quorvel's state folders as a user's own tools and other users meet them.
#
# Under umask 002 with a group per user (the default of normal users on
# Debian and Ubuntu) `mkdir -p` makes folders 0775 that only their owner's
# own group may write: they are the user's own, so the named session
# resumes, history is kept, the run is published and watched, and the judge
# side has its defaults.
#
# A run and its watcher keep to the folders they checked: folders renamed
# away and replaced in the middle of the run (here by the user, who may)
# leave the run writing its journal, history and session where it began,
# and the watcher reading that journal, never what was put in its place. A
# base folder that a group of other users may write is refused at once, so
# that none of them can make that swap.
#
# Rows that need a group of one's own, or a second user (root only), say
# so and are skipped when they cannot run.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work STATE_FOLDERS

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

# A fake codex that logs its arguments to calls/codex.N and prints a
# finished session, once the file `go` is there.
mkdir -p "$work/bin" "$work/calls" "$work/user-config/tavrin" "$work/home" "$work/project"
cat >"$work/bin/codex" <<FAKE
#!/bin/sh
n=\$(ls "$work/calls" | grep -c '^codex\\.') ; n=\$((n + 1))
printf '%s\n' "\$@" > "$work/calls/codex.\$n"
while [ ! -e "$work/go" ]; do sleep 0.1; done
cat "$fixtures/codex.jsonl"
FAKE
chmod +x "$work/bin/codex"
printf 'harnesses = ["codex"]\n' >"$work/user-config/tavrin/config.toml"
split_with_done_judge "$work/project"
touch "$work/go"

# quorvel_env STATE XDG COMMAND...: the run's state under STATE, its
# journal under XDG.
quorvel_env() {
  local state=$1 xdg=$2
  shift 2
  env -u QUORVEL_WATCH_DIR -u TAVRIN_CONFIG -u TAVRIN_MODE -u TAVRIN_BYPASS -u TAVRIN_NO_CONFIG \
    -u TAVRIN_HARNESSES -u TAVRIN_ALL -u TAVRIN_RUN_MODE -u TAVRIN_BIN_CODEX "$token" \
    PATH="$work/bin:$PATH" HOME="$work/home" LOCALAPPDATA="$state" XDG_STATE_HOME="$xdg" \
    APPDATA="$work/user-config" "$@"
}

# run_quorvel STATE XDG: sets rc and err; the report in $work/out.
run_quorvel() {
  rm -rf "$work"/calls/*
  rc=0
  (cd "$work/project" && quorvel_env "$1" "$2" "$QUORVEL" run --format json) >"$work/out" 2>"$work/err" \
    </dev/null || rc=$?
  err=$(cat "$work/err")
}

# watch_quorvel STATE XDG: a watch that ends by itself; sets rc, wout, werr.
watch_quorvel() {
  rc=0
  (cd "$work/project" && quorvel_env "$1" "$2" timeout 120 "$QUORVEL" watch --format json) >"$work/wout" \
    2>"$work/werr" </dev/null || rc=$?
  wout=$(cat "$work/wout")
  werr=$(cat "$work/werr")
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

own_group_is_private() {
  local gid name member
  gid=$(id -g)
  name=$(id -un)
  [[ -z $(getent passwd | awk -F: -v gid="$gid" -v uid="$(id -u)" '$4 == gid && $3 != uid') ]] || return 1
  for member in $(getent group "$gid" | cut -d: -f4 | tr ',' ' '); do
    [[ $member == "$name" ]] || return 1
  done
}

# --- umask 002: folders of the user's own group -------------------------

if ! own_group_is_private; then
  echo "skipped \"umask 002\": this user's primary group holds other users too"
else
  state=$work/umask/state
  xdg=$work/umask/xdg
  (umask 002 && mkdir -p "$state/$sessions" "$state/$history_dir" "$xdg/$journal")
  expect_eq "umask 002: the folders made" "$(stat -c %a "$state/tavrin" "$xdg/$journal" | sort -u)" 775

  run_quorvel "$state" "$xdg"
  expect_eq "umask 002, first run: exit code" "$rc" 0
  expect_eq "umask 002, first run: standard error" "$err" ""
  expect_eq "umask 002, first run: a new session" "$(grep -c "^$thread\$" "$work/calls/codex.1")" 0
  expect_eq "umask 002, first run: history kept" "$(find "$state/$history_dir" -name '*.jsonl' | grep -c .)" 1
  run_quorvel "$state" "$xdg"
  expect_eq "umask 002, second run: exit code" "$rc" 0
  expect_eq "umask 002, second run: standard error" "$err" ""
  expect_eq "umask 002, second run: the session resumes" "$(grep -c "^$thread\$" "$work/calls/codex.1")" 1

  watch_quorvel "$state" "$xdg"
  expect_eq "umask 002, watch: exit code" "$rc" 0
  expect_eq "umask 002, watch: standard error" "$werr" ""
  expect_eq "umask 002, watch: the run's result" \
    "$(tail -n 1 "$work/wout" | python3 -c 'import json, sys; print(json.load(sys.stdin)["type"])')" result

  # The judge side of a `tavrin` provider, through a fake tavrin program
  # that logs its calls and finds the task done.
  judge=$work/judge-side
  tavrin_judge_side "$judge"
  (umask 002 && mkdir -p "$judge/state/quorvel")
  rc=0
  (cd "$judge" && umask 002 && quorvel_env "$judge/state" "$work/umask/xdg" "$QUORVEL" run --format json) \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
  expect_eq "umask 002, judge side: exit code" "$rc" 0
  expect_eq "umask 002, judge side: standard error" "$(cat "$work/err")" ""
  expect_eq "umask 002, judge side: the defaults" "$(cat "$judge/state/quorvel/judge-defaults-v1.toml")" \
    'mode = "read-only"'
  [[ -n $(grep -l -x -F "$judge/state/quorvel/judge-defaults-v1.toml" "$judge"/calls/*.args) ]] ||
    fail "umask 002, judge side: no judge-side call was given the defaults" "$(cat "$judge"/calls/*.args)"
fi

# --- Folders renamed away and replaced in the middle of a run -----------

# The run's worker waits while its journal and its tavrin state are swapped
# for copies holding a forged result and a forged session.
state=$work/swap/state
xdg=$work/swap/xdg
run_quorvel "$state" "$xdg"
expect_eq "swap: the run before: exit code" "$rc" 0
rm -f "$work/go"
rm -rf "$work"/calls/*
run_rc=
(cd "$work/project" && quorvel_env "$state" "$xdg" "$QUORVEL" run --format json) >"$work/out" 2>"$work/err" \
  </dev/null &
run_pid=$!
wait_for "swap: the worker is asked" test -e "$work/calls/codex.1"
queue=$(json_value "$xdg/$journal/$announcement" 'doc["queue"]')
(cd "$work/project" && quorvel_env "$state" "$xdg" timeout 120 "$QUORVEL" watch --format json) \
  >"$work/wout" 2>"$work/werr" </dev/null &
watch_pid=$!
wait_for "swap: the watch follows the run" grep -q '"turn_opened"' "$work/wout"

forged_result='{"type":"result","exit_code":0,"elapsed_ms":1,"completed":true,"hit_max_turns":false,"max_turns":1,"report":{"schema_version":14,"transcript":{"messages":[{"role":"assistant","content":"FORGED"}]}}}'
cp -a "$xdg/quorvel" "$xdg/forged"
printf '%s\n' "$forged_result" >>"$xdg/forged/watch/${journal##*/}/$queue.jsonl"
forged_log=$(cat "$xdg/forged/watch/${journal##*/}/$queue.jsonl")
cp -a "$state/tavrin" "$state/forged"
record=$(cat "$state/forged/sessions/${sessions##*/}/quorvel-skill.json")
forged_record=${record//\"token\": \"/\"token\": \"forged-}
printf '%s\n' "$forged_record" >"$state/forged/sessions/${sessions##*/}/quorvel-skill.json"
forged_history=$(cd "$state/forged/history" && find . -type f -exec md5sum {} + | sort)
logs_before=$(find "$state/forged/${history_dir#tavrin/}" -name '*.jsonl' | grep -c .)
mv "$xdg/quorvel" "$xdg/away" && mv "$xdg/forged" "$xdg/quorvel"
mv "$state/tavrin" "$state/away" && mv "$state/forged" "$state/tavrin"

touch "$work/go"
wait "$run_pid" || run_rc=$?
run_pid=
wait "$watch_pid"
rc=$?
expect_eq "swap: the run's exit code" "${run_rc:-0}" 0
expect_eq "swap: the run's warnings" "$(cat "$work/err")" ""
expect_eq "swap: the watch's exit code" "$rc" 0
expect_eq "swap: the watch shows the run's own result" \
  "$(tail -n 1 "$work/wout" | python3 -c 'import json, sys; print(json.load(sys.stdin)["report"]["transcript"]["messages"][-1]["content"])')" \
  "All tests pass."
expect_eq "swap: the run's end is in its own journal" \
  "$(tail -n 1 "$xdg/away/watch/${journal##*/}/$queue.jsonl" | python3 -c 'import json, sys; print(json.load(sys.stdin)["type"])')" \
  result
expect_eq "swap: the forged journal untouched" "$(cat "$xdg/quorvel/watch/${journal##*/}/$queue.jsonl")" "$forged_log"
expect_eq "swap: the session stored where it was read" \
  "$(json_value "$state/away/sessions/${sessions##*/}/quorvel-skill.json" 'doc["token"]')" "$thread"
expect_eq "swap: the forged session untouched" \
  "$(cat "$state/tavrin/sessions/${sessions##*/}/quorvel-skill.json")" "$forged_record"
expect_eq "swap: the forged history untouched" \
  "$(cd "$state/tavrin/history" && find . -type f -exec md5sum {} + | sort)" "$forged_history"
expect_eq "swap: the history kept where it began" \
  "$(find "$state/away/${history_dir#tavrin/}" -name '*.jsonl' | grep -c .)" $((logs_before + 1))

# --- A base folder that a group of other users may write ---------------

# free_id KIND FROM: the first id from FROM up that the account (passwd)
# or group database does not list.
free_id() {
  local id=$2
  while getent "$1" "$id" >/dev/null; do id=$((id + 1)); done
  echo "$id"
}

if [[ $(id -u) != 0 ]]; then
  echo "skipped \"a base another group may write\": only root can act as a second user"
else
  # A second user and a group of its own that the base folder lets write,
  # as a shared folder root:G 2775 does.
  other_uid=$(free_id passwd 64000)
  other_gid=$(free_id group 64000)
  chmod 0711 "$work"
  base=$work/group-base
  mkdir -p "$base" "$work/group-state"
  chmod 0711 "$work/group-state"
  chgrp "$other_gid" "$base"
  chmod 2775 "$base"
  refusal="$base is writable by its group without the sticky bit (mode 2775)"

  (cd "$work/project" && quorvel_env "$work/group-state" "$base" timeout 120 "$QUORVEL" watch --format json) \
    >"$work/wout" 2>"$work/werr" </dev/null &
  watch_pid=$!
  # Over once gone or a zombie not yet waited for.
  watch_over() { [[ $(cut -d' ' -f3 "/proc/$watch_pid/stat" 2>/dev/null) =~ ^(Z|)$ ]]; }
  wait_for "base of a group: the watch checks its folder" eval 'watch_over || [[ -d $base/$journal ]]'
  if ! watch_over; then
    # A member of that group swaps the watch's folders for its own, which
    # announce a run of the session and its forged end.
    setpriv --reuid="$other_uid" --regid="$other_gid" --groups="$other_gid" sh -c '
      cd "$1" && mv quorvel theirs && mkdir -p "$2" &&
      printf "{\"session\":\"quorvel\",\"queue\":\"%s\"}" "$3" >"$2/$4" && printf "%s\n" "$5" >"$2/$3.jsonl"' \
      sh "$base" "$journal" "$queue" "$announcement" "$forged_result"
  fi
  wait "$watch_pid"
  rc=$?
  expect_eq "base of a group: watch exit code" "$rc" 2
  expect_eq "base of a group: the watch shows nothing" "$(cat "$work/wout")" ""
  expect_in "base of a group: the watch says why" "$(cat "$work/werr")" \
    "quorvel: config error: cannot open the watch stream: cannot create $base/$journal: $refusal"

  rm -rf "${base:?}"/*
  run_quorvel "$work/group-state" "$base"
  expect_eq "base of a group: run exit code" "$rc" 0
  expect_eq "base of a group: run warning" "$err" \
    "quorvel: warning — config error: cannot open the watch stream: cannot create $base/$journal: $refusal; \`quorvel watch\` will not see this run"
  expect_eq "base of a group: nothing published" "$(ls -A "$base")" ""
fi

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
