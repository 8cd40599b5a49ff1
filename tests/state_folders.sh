#!/usr/bin/env bash
# quorvel's state folders as a user's own tools and other users meet them.
#
# Under umask 002 `mkdir -p` makes folders 0775 that the user's group may
# write, here for a normal user whose account and group cannot be listed
# (as with directory accounts): they are the user's own, so the named
# session resumes, history is kept, the run is published and watched, and
# the judge side has its defaults, in a private folder of the run's own
# since a group that cannot be looked up may hold others, who may rename
# what its folders hold; quorvel's own folders lose their group's write.
#
# A run and its watcher keep to the folders they checked: folders renamed
# away and replaced in the middle of the run (here by the user, who may)
# leave the run writing its journal, history and session where it began,
# and the watcher reading that journal, never what was put in its place. A
# base folder that a group of other users may write is used; a member of
# that group who swaps quorvel's folder in it for one of theirs has it
# refused, and forges nothing.
#
# A state base the judge side cannot use (another user's, or one all may
# write without the sticky bit) leaves its defaults to a private folder of
# the run's own, gone at its end, also after a signal.
#
# Rows that need a second user (root only) say so and are skipped when
# they cannot run.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work STATE_FOLDERS
. "$(dirname "$0")/lib/state_runs.sh"

# --- umask 002: folders the user's group may write -----------------------

# As root, a normal user whose account the system cannot list, as a
# directory account may be; else this user.
umask_dir=$work/umask
mkdir -p "$umask_dir"
if [[ $(id -u) == 0 ]]; then
  user_id=$(free_id passwd 4242)
  while getent group "$user_id" >/dev/null || getent passwd "$user_id" >/dev/null; do user_id=$((user_id + 1)); done
  as=(setpriv --reuid="$user_id" --regid="$user_id" --clear-groups --)
  chown "$user_id:$user_id" "$umask_dir"
fi
state=$umask_dir/state
xdg=$umask_dir/xdg
"${as[@]}" sh -c 'umask 002 && mkdir -p "$1/$2" "$1/$3" "$4/$5"' sh "$state" "$sessions" "$history_dir" "$xdg" "$journal"
expect_eq "umask 002: the folders made" "$(stat -c %a "$state" "$state/tavrin" "$xdg" "$xdg/$journal" | sort -u)" 775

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
# that logs its calls and finds the task done. Whether a group that cannot
# be looked up holds anyone but the user cannot be known: the judges, who
# find the defaults by name, are handed a file of the run's own rather than
# one below a folder its group may write, and the warning says how to keep
# them in the state folder. (This user's own group may be one of its own,
# which is the user's alone: only the listless user shows the warning.)
judge=$umask_dir/judge-side
"${as[@]}" sh -c 'umask 002 && mkdir -p "$1/state/quorvel"' sh "$judge"
tavrin_judge_side "$judge"
note_defaults "$judge"
[[ ${#as[@]} == 0 ]] || chown -R "$user_id:$user_id" "$judge"
rc=0
(cd "$judge" && umask 002 && quorvel_env "$judge/state" "$xdg" "${as[@]}" "$QUORVEL" run --format json) \
  >"$work/out" 2>"$work/err" </dev/null || rc=$?
err=$(cat "$work/err")
if [[ ${#as[@]} != 0 ]]; then
  expect_defaults_moved "umask 002, judge side" "$judge" \
    "quorvel: warning — \`$judge\` and \`$judge/state\` may be written by group $user_id (mode 0775), so the judges get their read-only defaults from a folder made for this run; \`chmod g-w $judge $judge/state\` keeps them in \`$judge/state/quorvel\`"
  expect_eq "umask 002, judge side: one warning" "$(wc -l <"$work/err")" 1
else
  echo "skipped \"umask 002, judge side\": only root can act as a user whose group cannot be looked up"
fi

# quorvel's own folders are the user's alone again; the bases are as the
# user made them.
expect_eq "umask 002: quorvel's folders its group may write" \
  "$(find "$state/tavrin" "$xdg/quorvel" "$judge/state/quorvel" -type d -perm -g+w)" ""
expect_eq "umask 002: the bases" "$(stat -c %a "$state" "$xdg" | sort -u)" 775
as=()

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

if [[ $(id -u) != 0 ]]; then
  echo "skipped \"a base another group may write\": only root can act as a second user"
else
  # A second user and a group of its own that the base folder lets write,
  # as a shared folder root:G 2775 does.
  other_uid=$(free_id passwd 64000)
  other_gid=$(free_id group 64000)
  base=$work/group-base
  mkdir -p "$base" "$work/group-state"
  chmod 0711 "$work/group-state"
  chgrp "$other_gid" "$base"
  chmod 2775 "$base"

  run_quorvel "$work/group-state" "$base"
  expect_eq "base of a group: run exit code" "$rc" 0
  expect_eq "base of a group: run warnings" "$err" ""
  watch_quorvel "$work/group-state" "$base"
  expect_eq "base of a group: watch exit code" "$rc" 0
  expect_eq "base of a group: the watch shows the run" "$(last_content "$work/wout")" "All tests pass."

  # A watch waits for the next run, and a member of that group swaps its
  # folders for its own, which announce a run of the session and its forged
  # end: the watch looks for its folder again and refuses theirs.
  rm -rf "${base:?}"/*
  (cd "$work/project" &&
    exec "${clean_env[@]}" LOCALAPPDATA="$work/group-state" XDG_STATE_HOME="$base" "$QUORVEL" watch --format json) \
    >"$work/wout" 2>"$work/werr" </dev/null &
  watch_pid=$!
  wait_for "base of a group: the watch holds its folder" holds_open "$watch_pid" "$(realpath -m "$base/$journal")"
  setpriv --reuid="$other_uid" --regid="$other_gid" --groups="$other_gid" sh -c '
    cd "$1" && mv quorvel theirs && mkdir -p "$2" &&
    printf "{\"session\":\"quorvel\",\"queue\":\"%s\"}" "$3" >"$2/$4" && printf "%s\n" "$5" >"$2/$3.jsonl"' \
    sh "$base" "$journal" "$queue" "$announcement" "$forged_result"
  await_end "base of a group, swapped: the watch" "$watch_pid"
  expect_eq "base of a group, swapped: watch exit code" "$rc" 2
  expect_eq "base of a group, swapped: the watch shows nothing" "$(cat "$work/wout")" ""
  expect_in "base of a group, swapped: the watch says why" "$(cat "$work/werr")" \
    "quorvel: config error: cannot open the watch stream: cannot create $base/$journal: $base/quorvel is owned by uid $other_uid, not by you"
fi

# --- A state base the judge side cannot use -----------------------------

# The judge-side defaults hold one fixed line: where quorvel's state folder
# cannot be used, the run has them in a private folder of its own, which
# goes at its end, also when a signal winds the run down.
judge=$work/base-judge
tavrin_judge_side "$judge"
note_defaults "$judge"
base=$work/judge-base
other_uid=$(free_id passwd 64000)
while IFS='|' read -r name owner mode why; do
  if [[ $owner != - && $(id -u) != 0 ]]; then
    echo "skipped \"a base $name\": only root can give a folder to another user"
    continue
  fi
  rm -rf "$base" "$judge"/calls/*
  mkdir -m "$mode" "$base"
  [[ $owner == - ]] || chown "$owner" "$base"
  rc=0
  (cd "$judge" && quorvel_env "$base" "$work/judge-xdg" "$QUORVEL" run --format json) >"$work/out" 2>"$work/err" \
    </dev/null || rc=$?
  err=$(cat "$work/err")
  expect_run_defaults "a base $name, judge side" "$judge" "$base/quorvel/judge-defaults-v1.toml" "$base $why"
  expect_eq "a base $name, judge side: one warning" "$(wc -l <"$work/err")" 1
  expect_eq "a base $name: nothing made in it" "$(find "$base" -mindepth 1)" ""
done <<ROWS
of another user|$other_uid|0755|is owned by uid $other_uid, not by you or root
all may write without the sticky bit|-|0777|is writable by others without the sticky bit (mode 0777)
ROWS

# A run ended by a signal while its judge reads the defaults of its own
# folder leaves no such folder behind.
rm -rf "$base" "$judge"/calls/*
mkdir -m 0777 "$base"
touch "$judge/hold"
(cd "$judge" && exec "${clean_env[@]}" LOCALAPPDATA="$base" XDG_STATE_HOME="$work/judge-xdg" "$QUORVEL" run \
  --format json) >"$work/out" 2>"$work/err" </dev/null &
run_pid=$!
noted() { compgen -G "$judge/calls/*.defaults" >/dev/null; }
if wait_for "interrupted: the judge reads its defaults" noted; then
  own=$(cut -d' ' -f1 "$judge"/calls/*.defaults | head -n 1)
  [[ -f $own ]] || fail "interrupted: the run's own file while its judge runs" "$own"
  kill -TERM "$run_pid"
  await_end "interrupted" "$run_pid"
  expect_eq "interrupted: exit code" "$rc" 143
  [[ -n $own && ! -e ${own%/*} ]] || fail "interrupted: the run's own folder outlived it" "$(ls -la "${own%/*}" 2>&1)"
fi
run_pid=
rm -f "$judge/hold"

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
