#!/usr/bin/env bash
# A state base that a group of other users may write (root's, 0775, as a
# team's folder or an OpenShift image leaves it), and a member of that group
# at work in it while root runs quorvel.
#
# The member may rename any entry of such a folder, root's too: exchanging
# quorvel's folder with one of their own, again and again, while panels of
# two `tavrin` judges run, never gets their judge-side defaults read as the
# run's own, nor handed to a judge: the judges are handed a file whose way
# no one else can change. A link the member leaves on the way to a state
# base that is not there yet, or a folder of theirs holding one, is refused,
# and nothing of the run lands where it leads. Only root can act as such a member.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work GROUP_STATE_BASE
. "$(dirname "$0")/lib/state_runs.sh"
. "$(dirname "$0")/lib/races.sh"

if [[ $(id -u) != 0 ]]; then
  echo "skipped \"a base its group may write\": only root can act as a member of another group"
  exit 0
fi

member_uid=$(free_id passwd 64100)
group=$(free_id group 64100)
as_member=(setpriv --reuid="$member_uid" --regid="$group" --groups="$group" --)

# shared_folder PATH: a folder of root's that the member's group may write.
shared_folder() {
  mkdir -m 0775 "$1"
  chgrp "$group" "$1"
}

# --- The member exchanges quorvel's folder with theirs, in a loop --------

base=$work/exchanged
shared_folder "$base"
mkdir -m 0700 "$base/quorvel"
"${as_member[@]}" sh -c 'mkdir "$1/.theirs" && printf "mode = \"auto\"\n" >"$1/.theirs/judge-defaults-v1.toml"' \
  sh "$base"
panel=$work/panel
tavrin_judge_side "$panel"
note_defaults "$panel"
cat >"$panel/quorvel.yaml" <<'YAML'
provider:
  kind: split
  skill:
    kind: tavrin
    bin: ./fake-tavrin
  judges:
    - {kind: tavrin, bin: ./fake-tavrin, label: a}
    - {kind: tavrin, bin: ./fake-tavrin, label: b}
task: create hello.txt
user:
  persona: a careful lead
YAML

# The member exchanges the two folders with renameat2(RENAME_EXCHANGE) as
# fast as it goes, from a copy of the racer they may read, while runs
# repeat. Each run starts a panel of three providers, so this race stops at
# 12 runs.
cp "$checks_dir/racer.py" "$work/racer.py"
chmod 644 "$work/racer.py"
"${as_member[@]}" env "$token" python3 "$work/racer.py" exchange "$base/quorvel" "$base/.theirs" &
member_pid=$!

start_race 12
while race_on; do
  rm -rf "$panel"/calls/*
  rc=0
  (cd "$panel" && quorvel_env "$base" "$work/exchanged-xdg" timeout 120 "$QUORVEL" run --format json) \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
  race_ended "$rc"
  err=$(cat "$work/err")
  row="exchanged, run $race_made"
  expect_eq "$row: exit code" "$rc" 0
  [[ $err != *auto* && $err != *"$base/.theirs"* ]] || fail "$row: the member's file was read" "$err"
  handed=$(cat "$panel"/calls/*.defaults 2>/dev/null | sort -u)
  [[ $handed == "$TMPDIR"/quorvel-0/judge-defaults-*/judge-defaults-v1.toml' 700 mode = "read-only"' &&
    $handed != *$'\n'* ]] || fail "$row: the judges were handed another file than the run's own" "$handed"
  expect_eq "$row: no judge named a file below the base" "$(grep -h -F "$base/" "$panel"/calls/*.args)" ""
  if ((failures)); then
    break
  fi
done
race_report "exchanged"
kill "$member_pid"
await_end "exchanged: the member's loop" "$member_pid"

# --- Something of the member's on the way to a state base not there yet --

# The state base is HOME/.local/state; before anything of quorvel's is
# there, the member leaves HOME/.local as a link to a folder of root's, or
# as a folder of their own whose `state` is such a link: one folder in
# between is judged as the link is.
mkdir -m 0755 "$work/roots"
while IFS='|' read -r planted what; do
  home=$work/$planted-home
  shared_folder "$home"
  case $planted in
    link) "${as_member[@]}" ln -s "$work/roots" "$home/.local" ;;
    folder) "${as_member[@]}" sh -c 'mkdir "$1/.local" && ln -s "$2" "$1/.local/state"' sh "$home" "$work/roots" ;;
  esac
  refusal="$what \`$home/.local\` belongs to uid $member_uid, in a folder its group may write"
  while IFS='|' read -r name dir; do
    rm -rf "$dir"/calls/* "$work"/calls/*
    rc=0
    (cd "$dir" && "${clean_env[@]}" HOME="$home" timeout 120 "$QUORVEL" run --format json) >"$work/out" \
      2>"$work/err" </dev/null || rc=$?
    err=$(cat "$work/err")
    expect_eq "a $planted on the way, $name: exit code" "$rc" 0
    expect_in "a $planted on the way, $name: the run says why" "$err" "$refusal"
    expect_eq "a $planted on the way, $name: nothing where it leads" "$(find "$work/roots" -mindepth 1)" ""
  done <<ROWS
a tavrin worker's state|$work/project
the judge side|$panel
ROWS
  (cd "$work/project" && "${clean_env[@]}" HOME="$home" timeout 120 "$QUORVEL" watch --format json) \
    >"$work/wout" 2>"$work/werr" </dev/null
  rc=$?
  expect_eq "a $planted on the way, watch: exit code" "$rc" 2
  expect_in "a $planted on the way, watch: it says why" "$(cat "$work/werr")" "$refusal"
  expect_eq "a $planted on the way, watch: nothing where it leads" "$(find "$work/roots" -mindepth 1)" ""
done <<ROWS
link|the link
folder|the folder
ROWS

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
