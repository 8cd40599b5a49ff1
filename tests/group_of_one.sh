#!/usr/bin/env bash
# Folders of a user whose group is their own, as Debian and Ubuntu make
# every account: named after the user, nobody else in it, with umask 002,
# so that `mkdir -p ~/.local/state ~/tmp` leaves them 0775. Nobody but the
# user may change them: a run with a `tavrin` judge keeps the judge-side
# defaults in the state folder and says nothing, also with TMPDIR=~/tmp.
#
# Once the group has a second member, the same folders may be changed by
# them: the judges get their defaults from a folder made for the run, with
# one warning that names the `chmod` which mends it; a group that cannot be
# looked up counts as shared too. A TMPDIR that the group may write is
# refused before the first request of a run with a `tavrin` provider,
# which stages files there by name; a run of `command` providers stages
# nothing, and completes.
#
# The accounts are real (groupadd, useradd), named after this process, and
# removed at its end: only root can make them.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work GROUP_OF_ONE

if [[ $(id -u) != 0 ]]; then
  echo "skipped \"a group of one\": only root can make accounts"
  exit 0
fi
. "$(dirname "$0")/lib/accounts.sh"
trap 'end_work; remove_accounts' EXIT
for_other_users

# The user, with a group of their own, and a second user who may join it.
owner=qvo$$r$RANDOM
mate=qvm$$r$RANDOM
add_owner_and_other "$owner" "$mate"
chown "$owner:$owner" "$home"

# The user's own tools made these, under umask 002.
setpriv --reuid="$uid" --regid="$gid" --init-groups sh -c 'umask 002 && mkdir -p "$1/.local/state" "$1/tmp"' sh "$home"
expect_eq "the user's folders" "$(stat -c '%a %G' "$home/.local" "$home/.local/state" "$home/tmp" | sort -u)" \
  "775 $owner"

# A project with a `tavrin` provider, the judge side too, run by a fake
# tavrin program that notes the defaults file it is given; one whose split
# has a `tavrin` skill and a `command` judge, and one the other way round;
# and one with a `command` provider alone.
judge=$home/judge
skill=$home/skill
panel=$home/panel
command_only=$home/command-only
mkdir "$judge" "$skill" "$panel" "$command_only"
tavrin_judge_side "$judge"
note_defaults "$judge"
split_with_done_judge "$skill"
tavrin_judge_side "$panel"
cat >"$panel/worker.sh" <<'SH'
#!/bin/sh
IFS= read -r request
: >asked
echo '{"message":"created hello.txt"}'
SH
chmod +x "$panel/worker.sh"
cat >"$panel/quorvel.yaml" <<'YAML'
provider:
  kind: split
  skill:
    kind: command
    command: ["./worker.sh"]
  judges:
    - {kind: tavrin, bin: ./fake-tavrin}
task: create hello.txt
YAML
two_requests "$command_only"
chown -R "$owner:$owner" "$judge" "$skill" "$panel" "$command_only"
# A temporary directory of the machine's, sticky as /tmp is, where a
# folder made for a run goes.
shared_tmp=$TMPDIR

# run_as_owner DIR TMPDIR: `quorvel run --format json` in DIR as the user,
# under umask 002, with none of the runner's own settings: the state folder
# is ~/.local/state. Sets rc, out and err; the fake tavrin's calls are in
# DIR/calls.
run_as_owner() {
  local dir=$1 tmp=$2
  rm -rf "$dir"/calls/*
  rc=0
  (cd "$dir" && umask 002 && exec env -i "$token" PATH="/usr/bin:/bin" HOME="$home" TMPDIR="$tmp" \
    setpriv --reuid="$uid" --regid="$gid" --init-groups timeout 120 "$QUORVEL" run --format json) \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# --- A group of one: the user's alone -----------------------------------

state_file=$home/.local/state/quorvel/judge-defaults-v1.toml
while IFS='|' read -r name tmp; do
  row="a group of one, $name"
  run_as_owner "$judge" "$tmp"
  expect_eq "$row: exit code" "$rc" 0
  expect_eq "$row: no warning" "$err" ""
  expect_eq "$row: the judges were handed the state folder's defaults" \
    "$(cat "$judge"/calls/*.defaults 2>&1 | sort -u)" "$state_file 700 mode = \"read-only\""
done <<ROWS
TMPDIR the machine's|$shared_tmp
TMPDIR=~/tmp|$home/tmp
ROWS
expect_eq "a group of one: the user's folders as they made them" \
  "$(stat -c %a "$home/.local" "$home/.local/state" "$home/tmp" | sort -u)" 775

# --- A second member: the group may change the user's folders -----------

account_tool usermod -a -G "$owner" "$mate"
row="a second member"
run_as_owner "$judge" "$shared_tmp"
expect_defaults_moved "$row" "$judge" \
  "quorvel: warning — \`$home/.local\` and \`$home/.local/state\` may be written by group \`$owner\` (mode 0775), so the judges get their read-only defaults from a folder made for this run; \`chmod g-w $home/.local $home/.local/state\` keeps them in \`$home/.local/state/quorvel\`"
expect_eq "$row: one warning" "$(wc -l <"$work/err")" 1

# What the warning says mends it, run as the user, as printed.
mend=$(offered_commands "$err")
expect_eq "a second member: the command offered" "$mend" "chmod g-w $home/.local $home/.local/state"
setpriv --reuid="$uid" --regid="$gid" --init-groups sh -c "$mend"
row="a second member, after the chmod"
run_as_owner "$judge" "$shared_tmp"
expect_eq "$row: exit code" "$rc" 0
expect_eq "$row: no warning" "$err" ""
expect_eq "$row: the judges were handed the state folder's defaults" \
  "$(cat "$judge"/calls/*.defaults 2>&1 | sort -u)" "$state_file 700 mode = \"read-only\""
chmod g+w "$home/.local" "$home/.local/state"

# A TMPDIR the group may write: a run with a `tavrin` provider anywhere
# stages prompts and settings there by name, so it stops before its first
# request; `command` providers stage nothing.
while IFS='|' read -r name dir completes; do
  row="a second member, TMPDIR=~/tmp, $name"
  rm -f "$dir/asked"
  run_as_owner "$dir" "$home/tmp"
  expect_eq "$row: exit code" "$rc" 2
  expect_eq "$row: the error" "$err" \
    "quorvel: \`$home/tmp\` may be written by group \`$owner\` (mode 0775), so another user could change the files that a \`tavrin\` run hands on from \`$home/tmp/quorvel-$uid\`; \`chmod g-w $home/tmp\`, \`chmod +t $home/tmp\` or another \`TMPDIR\` mends it"
  expect_eq "$row: nothing on standard output" "$out" ""
  expect_eq "$row: no provider was asked" "$(ls "$dir/calls" 2>/dev/null; ls "$dir/asked" 2>/dev/null)" ""
  # Each command the line offers mends it alone, run by the user as
  # printed: the run gets past TMPDIR, and completes where nothing else
  # stops it (an in-process `tavrin` finds no harness here). Undone after,
  # for the next.
  refusal=$err
  mends=0
  while IFS= read -r mend; do
    mends=$((mends + 1))
    setpriv --reuid="$uid" --regid="$gid" --init-groups sh -c "$mend"
    run_as_owner "$dir" "$home/tmp"
    expect_eq "$row, after \`$mend\`: TMPDIR is taken" \
      "$(grep -c 'could change the files that a `tavrin` run hands on' <<<"$err")" 0
    [[ -n $completes ]] && expect_eq "$row, after \`$mend\`: exit code" "$rc" 0
    setpriv --reuid="$uid" --regid="$gid" --init-groups sh -c 'rm -rf "$1" && chmod 0775 "$2"' sh \
      "$home/tmp/quorvel-$uid" "$home/tmp"
  done < <(offered_commands "$refusal")
  expect_eq "$row: commands offered" "$mends" 2
done <<ROWS
a tavrin provider|$judge|completes
a split's tavrin skill|$skill|
a tavrin judge of a panel|$panel|completes
ROWS
row="a second member, TMPDIR=~/tmp, command providers only"
run_as_owner "$command_only" "$home/tmp"
expect_eq "$row: exit code" "$rc" 0
expect_eq "$row: no warning" "$err" ""
expect_eq "$row: the report" "$(json_value "$work/out" 'doc["transcript"]["messages"][-1]["content"]' 2>&1)" \
  "created hello.txt"

# --- A group that cannot be looked up ------------------------------------

account_tool gpasswd -d "$mate" "$owner"
unlisted=$(free_gid=64000; while getent group "$free_gid" >/dev/null; do free_gid=$((free_gid + 1)); done; echo "$free_gid")
chgrp "$unlisted" "$home/.local" "$home/.local/state"
row="a group that cannot be looked up"
run_as_owner "$judge" "$shared_tmp"
expect_defaults_moved "$row" "$judge" \
  "quorvel: warning — \`$home/.local\` and \`$home/.local/state\` may be written by group $unlisted (mode 0775), so the judges get their read-only defaults from a folder made for this run; \`chmod g-w $home/.local $home/.local/state\` keeps them in \`$home/.local/state/quorvel\`"

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
