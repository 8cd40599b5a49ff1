#!/usr/bin/env bash
# Folders of quorvel's state planted by another local user: a link, or a
# folder someone else owns or may write, on the way to the journal (under a
# shared state folder), the history, the session store or the judge-side
# defaults. A run refuses each one, naming the folder and what is wrong with
# it, and goes on without that state (unpublished, for the journal); the
# judge side goes on with its defaults in a private folder of the run's own.
# `quorvel watch` refuses with 2 and never shows what such a folder
# holds. Rows that need a folder of another user run only as root, who can
# give one away.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/lib/checks.sh"

# Folders this script makes itself must not look loose to the checks.
umask 022
other_uid=65534

# needs_another_user NAME: true when the row can run; else says why not.
needs_another_user() {
  [[ $(id -u) == 0 ]] && return 0
  echo "skipped \"$1\": only root can give a folder to another user"
  return 1
}

# plant KIND PATH: a link to a folder of the planter's under `theirs`, a
# folder owned by another user, or one of ours that anyone may write.
plant() {
  local kind=$1 path=$2
  mkdir -p "$(dirname "$path")"
  case $kind in
    link) mkdir -p "$work/theirs/${path##*/}" && ln -s "$work/theirs/${path##*/}" "$path" ;;
    owned) mkdir "$path" && chown "$other_uid" "$path" ;;
    writable) mkdir "$path" && chmod 0777 "$path" ;;
  esac
}

# The planter's own files go where the planted folder leads; theirs to the
# last one when the folder is another user's.
hand_over() {
  local kind=$1 path=$2
  [[ $kind == owned ]] && chown -R "$other_uid" "$path"
  return 0
}

what_of() {
  case $1 in
    link) echo "is a symbolic link" ;;
    owned) echo "is owned by uid $other_uid, not by you" ;;
    writable) echo "is writable by others (mode 0777)" ;;
  esac
}

expect_in() {
  local name=$1 text=$2 want=$3
  [[ $text == *"$want"* ]] || fail "$name" "lacks:  ${want:0:800}" "in:     ${text:0:1200}"
}

# --- A tavrin worker run in this process, against a fake codex -----------

mkdir -p "$work/bin" "$work/calls" "$work/user-config/tavrin" "$work/theirs" "$work/home" "$work/shared"
# A state folder shared by every user, as /tmp is: anyone may make a folder
# in it, no one may take away another's.
chmod 1777 "$work/shared"
fixtures=$(cd "$(dirname "$0")/../harness_core/tests/fixtures/output" && pwd)
cat >"$work/bin/codex" <<FAKE
#!/bin/sh
n=\$(ls "$work/calls" | grep -c '^codex\\.') ; n=\$((n + 1))
printf '%s\n' "\$@" > "$work/calls/codex.\$n"
cat "$fixtures/codex.jsonl"
FAKE
chmod +x "$work/bin/codex"
printf 'harnesses = ["codex"]\n' >"$work/user-config/tavrin/config.toml"
split_with_done_judge "$work"

quorvel_env() {
  env -u QUORVEL_WATCH_DIR -u TAVRIN_CONFIG -u TAVRIN_MODE -u TAVRIN_BYPASS -u TAVRIN_NO_CONFIG \
    -u TAVRIN_HARNESSES -u TAVRIN_ALL -u TAVRIN_RUN_MODE -u TAVRIN_BIN_CODEX \
    PATH="$work/bin:$PATH" HOME="$work/home" XDG_STATE_HOME="$work/shared" LOCALAPPDATA="$work/state" \
    APPDATA="$work/user-config" "$@"
}

# run_quorvel: sets rc and err, the report in $work/out.
run_quorvel() {
  rm -rf "$work"/calls/*
  rc=0
  (cd "$work" && quorvel_env "$QUORVEL" run --format json) >"$work/out" 2>"$work/err" </dev/null || rc=$?
  err=$(cat "$work/err")
}

# watch_quorvel: sets rc, wout and werr.
watch_quorvel() {
  rc=0
  (cd "$work" && quorvel_env timeout 60 "$QUORVEL" watch --format json) >"$work/wout" 2>"$work/werr" </dev/null ||
    rc=$?
  wout=$(cat "$work/wout")
  werr=$(cat "$work/werr")
}

# Nothing planted: the run publishes, keeps history and a session; where
# each lies is what the rows below plant on the way to.
run_quorvel
expect_eq "nothing planted: exit code" "$rc" 0
expect_eq "nothing planted: standard error" "$err" ""
journal=$(echo "$work"/shared/quorvel/watch/p*)
history_dir=$(find "$work/state/tavrin/history" -mindepth 1 -maxdepth 1 -type d ! -name '.*')
sessions=$(echo "$work"/state/tavrin/sessions/*)
if [[ ! -d $journal || ! -d $history_dir || ! -f $sessions/quorvel-skill.json ]]; then
  fail "nothing planted: journal, history or session missing" "$(find "$work/shared" "$work/state")"
  exit 1
fi
announcement=$(echo "$journal"/s*.json)
announcement=${announcement##*/}
queue=$(json_value "$journal/$announcement" 'doc["queue"]')
record=$(cat "$sessions/quorvel-skill.json")
forged_result='{"type":"result","exit_code":0,"elapsed_ms":1,"completed":true,"hit_max_turns":false,"max_turns":1,"report":{"schema_version":14,"transcript":{"messages":[{"role":"assistant","content":"FORGED"}]}}}'

forged_record=${record//\"token\": \"/\"token\": \"forged-}

reset() {
  rm -rf "$work/shared/quorvel" "$work/state" "$work/theirs"
  mkdir "$work/theirs"
  chmod 1777 "$work/shared"
}

# The sorted lines of standard error, to compare with what is expected in
# whichever order the parts of a run print them.
sorted_lines() {
  printf '%s\n' "$@" | sort
}

# Each row plants folders on the way to the journal (under the shared state
# folder), the history and the session store, with a forged announcement
# and result in the journal and a forged session record, whose token would
# resume a session of the planter's choosing. `quorvel watch` refuses and
# shows nothing; the run warns once for each, goes on unpublished, without
# history and with a new session, and adds nothing to what was planted.
while IFS='|' read -r name kind journal_below history_planted sessions_planted; do
  [[ $kind == owned ]] && ! needs_another_user "$name" && continue
  reset
  what=$(what_of "$kind")
  planted=$work/shared/$journal_below
  plant "$kind" "$planted"
  mkdir -p "$journal"
  printf '{"session":"quorvel","queue":"%s"}' "$queue" >"$journal/$announcement"
  printf '%s\n' "$forged_result" >"$journal/$queue.jsonl"
  hand_over "$kind" "$planted"
  journal_refusal="cannot open the watch stream: cannot create $journal: $planted $what"
  warnings=("quorvel: warning — config error: $journal_refusal; \`quorvel watch\` will not see this run")

  plant "$kind" "$history_planted"
  warnings+=("tavrin: warning: could not open a history file under \`$work/state/tavrin/history\`: $history_planted $what; skipping history for this run")

  if [[ $sessions_planted != - ]]; then
    plant "$kind" "$sessions_planted"
    mkdir -p "$sessions"
    printf '%s\n' "$forged_record" >"$sessions/quorvel-skill.json"
    hand_over "$kind" "$sessions_planted"
    warnings+=("tavrin: warning: the session store cannot be used: $sessions_planted $what; starting a new session"
      "tavrin: warning: could not write session store \`$sessions/quorvel-skill.json\`: $sessions_planted $what")
  fi

  watch_quorvel
  expect_eq "$name: watch exit code" "$rc" 2
  expect_eq "$name: watch shows nothing" "$wout" ""
  expect_in "$name: watch says why" "$werr" "quorvel: config error: $journal_refusal"

  run_quorvel
  expect_eq "$name: run exit code" "$rc" 0
  expect_eq "$name: run warnings" "$(sorted_lines "$err")" "$(sorted_lines "${warnings[@]}")"
  expect_eq "$name: report" "$(json_value "$work/out" 'doc["transcript"]["messages"][-1]["content"]')" \
    "All tests pass."
  expect_eq "$name: nothing published" "$(ls -A "$journal" | sort)" \
    "$(printf '%s\n' "$announcement" "$queue.jsonl" | sort)"
  expect_eq "$name: the forged log untouched" "$(cat "$journal/$queue.jsonl")" "$forged_result"
  expect_eq "$name: no history kept" "$(find -L "$history_planted" -type f)" ""
  if [[ $sessions_planted != - ]]; then
    expect_eq "$name: a new session" "$(paste -sd '|' "$work/calls/codex.1")" "exec|--json|create hello.txt"
    expect_eq "$name: the planted record untouched" "$(cat "$sessions/quorvel-skill.json")" "$forged_record"
  fi
done <<ROWS
links on the way|link|quorvel|$work/state/tavrin/history|$sessions
folders of another user|owned|quorvel|$work/state/tavrin/history|$work/state/tavrin/sessions
folders others may write|writable|quorvel/watch|$history_dir|-
ROWS

# A shared state folder without the sticky bit: anyone could swap our
# folders inside it.
reset
chmod 0777 "$work/shared"
run_quorvel
expect_eq "a state folder all may write: run exit code" "$rc" 0
expect_eq "a state folder all may write: run warning" "$err" \
  "quorvel: warning — config error: cannot open the watch stream: cannot create $journal: $work/shared is writable by others without the sticky bit (mode 0777); \`quorvel watch\` will not see this run"
chmod 1777 "$work/shared"

# --- The judge side, through a fake tavrin program ------------------------

judge=$work/judge-side
tavrin_judge_side "$judge"
note_defaults "$judge"
# A folder made for a run goes below the work directory.
export TMPDIR=$work/tmp
mkdir "$TMPDIR"

# The defaults file is named on every judge-side call: one planted would set
# the judges' posture. A run that cannot have its own defaults there has
# them in a folder of its own.
defaults_dir=$judge/state/quorvel
while IFS='|' read -r name kind; do
  [[ $kind == owned ]] && ! needs_another_user "judge side: $name" && continue
  rm -rf "$judge/state" "$judge/calls"/* "$work/theirs"
  mkdir "$work/theirs"
  plant "$kind" "$defaults_dir"
  printf 'mode = "bypass"\n' >"$defaults_dir/judge-defaults-v1.toml"
  hand_over "$kind" "$defaults_dir"
  rc=0
  (cd "$judge" && env -u TAVRIN_CONFIG -u TAVRIN_MODE -u TAVRIN_BYPASS -u TAVRIN_NO_CONFIG \
    LOCALAPPDATA="$judge/state" APPDATA="$work/user-config" "$QUORVEL" run --format json) \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
  err=$(cat "$work/err")
  expect_run_defaults "judge side, $name" "$judge" "$defaults_dir/judge-defaults-v1.toml" \
    "$defaults_dir $(what_of "$kind")"
  expect_eq "judge side, $name: the planted file untouched" "$(cat "$defaults_dir/judge-defaults-v1.toml")" \
    'mode = "bypass"'
done <<'ROWS'
the defaults' folder of another user|owned
a link for the defaults' folder|link
ROWS

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
