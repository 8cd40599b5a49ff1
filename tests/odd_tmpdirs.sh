#!/usr/bin/env bash
# TMPDIRs that cannot hold what a run with a `tavrin` provider stages there
# by name: another user's link in a sticky folder (leading to a folder of
# the runner's own), a file, a missing folder, another user's folder, one
# its group may write. A run with a `tavrin` worker (a stand-in `tavrin`
# program that counts its requests) is refused before its first request,
# with exit code 2 and one line that names TMPDIR, says why and offers the
# mend, and nothing is made or left where TMPDIR leads: before the mend the
# missing folder was made whole (0700 each), `quorvel-0` was left in the
# other user's folder, and the link, the file and the missing folder failed
# only at the first request. A run of `command` providers stages nothing
# there and completes. In the runner's own TMPDIR a `tavrin` run makes its
# private folder and completes, and so does one after each command that a
# refusal offers as its mend (`mkdir -p`, `chmod g-w`, `chmod +t`).
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work ODD_TMPDIRS
work=$(cd "$work" && pwd -P)

as_root=false
[[ $(id -u) == 0 ]] && as_root=true
uid=$(id -u)

# The projects: a `tavrin` worker and supervisor run by a stand-in that
# logs each request in calls/N.args, and a run of one `command` provider.
with_tavrin=$work/with-tavrin
command_only=$work/command-only
mkdir "$with_tavrin" "$command_only"
tavrin_judge_side "$with_tavrin"
two_requests "$command_only"

# The TMPDIRs, all below one folder whose tree is compared before and after
# each run.
tmps=$work/tmps
mkdir "$tmps"
mkdir -m 0700 "$tmps/mine" "$tmps/own"
: >"$tmps/file"
if $as_root; then
  mkdir -m 1777 "$tmps/sticky"
  ln -s "$tmps/mine" "$tmps/sticky/theirs"
  chown -h 4242:4242 "$tmps/sticky/theirs"
  mkdir -m 0755 "$tmps/theirs"
  chown 4242:4242 "$tmps/theirs"
  # A group that no account lists counts as shared.
  mkdir "$tmps/team"
  chgrp 4242 "$tmps/team"
  chmod 0775 "$tmps/team"
fi
group=$(getent group 4242 | cut -d: -f1)
group=${group:+\`$group\`}
group=${group:-4242}

# tree: every name below $tmps with its owner and mode.
tree() {
  (cd "$tmps" && find . -printf '%p %U %m\n' | sort)
}

# run_with_tmpdir DIR TMPDIR: `quorvel run --format json` in DIR with TMPDIR,
# its state, configuration and journal in DIR. Sets rc, out and err.
run_with_tmpdir() {
  local dir=$1 tmp=$2
  rm -rf "$dir/calls" "$dir/asked"
  mkdir -p "$dir/calls"
  rc=0
  (cd "$dir" && exec env -u TAVRIN_CONFIG -u TAVRIN_MODE "$token" HOME="$dir" LOCALAPPDATA="$dir/state" \
    APPDATA="$dir/config" QUORVEL_WATCH_DIR="$dir/journal" TMPDIR="$tmp" timeout 120 "$QUORVEL" run --format json) \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

rows=(
  # name | TMPDIR | needs root | the error after "quorvel: "
  "another user's link in a sticky folder|$tmps/sticky/theirs|root|TMPDIR \`$tmps/sticky/theirs\` may lead where another user chose: the link \`$tmps/sticky/theirs\` belongs to uid 4242, in a folder others may write; another \`TMPDIR\` mends it"
  "a file|$tmps/file||TMPDIR \`$tmps/file\` is not a folder, so a \`tavrin\` run has nowhere to stage the files it hands on; another \`TMPDIR\` mends it"
  "a missing folder|$tmps/none/a||TMPDIR \`$tmps/none/a\` does not exist, so a \`tavrin\` run has nowhere to stage the files it hands on; \`mkdir -p $tmps/none/a\` or another \`TMPDIR\` mends it"
  "another user's folder|$tmps/theirs|root|\`$tmps/theirs\` belongs to uid 4242, so another user could change the files that a \`tavrin\` run hands on from \`$tmps/theirs/quorvel-$uid\`; another \`TMPDIR\` mends it"
  "a folder its group may write|$tmps/team|root|\`$tmps/team\` may be written by group $group (mode 0775), so another user could change the files that a \`tavrin\` run hands on from \`$tmps/team/quorvel-$uid\`; \`chmod g-w $tmps/team\`, \`chmod +t $tmps/team\` or another \`TMPDIR\` mends it"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name tmp root message <<<"$row"
  if [[ -n $root ]] && ! $as_root; then
    echo "SKIP: $name: only root can give a file to another user"
    continue
  fi
  before=$(tree)
  run_with_tmpdir "$with_tavrin" "$tmp"
  expect_eq "$name, a tavrin worker: exit code" "$rc" 2
  expect_eq "$name, a tavrin worker: the error" "$err" "quorvel: $message"
  expect_eq "$name, a tavrin worker: nothing on standard output" "$out" ""
  expect_eq "$name, a tavrin worker: no request was made" "$(ls "$with_tavrin/calls")" ""
  expect_eq "$name, a tavrin worker: nothing made or left behind" "$(tree)" "$before"

  # Each command the line offers mends it alone: run as printed, the same
  # run completes. It is undone after, for the next.
  mode=$(stat -c %a "$tmp" 2>/dev/null)
  while IFS= read -r mend; do
    sh -c "$mend" || fail "$name: \`$mend\` failed"
    run_with_tmpdir "$with_tavrin" "$tmp"
    expect_eq "$name, after \`$mend\`: exit code" "$rc" 0
    expect_eq "$name, after \`$mend\`: no warning" "$err" ""
    rm -rf "$tmp/quorvel-$uid" "$tmps/none"
    [[ -n $mode && -d $tmp ]] && chmod "$mode" "$tmp"
  done < <(offered_commands "$message")
  expect_eq "$name: as it was once the mends are undone" "$(tree)" "$before"

  before=$(tree)
  run_with_tmpdir "$command_only" "$tmp"
  expect_eq "$name, command providers: exit code" "$rc" 0
  expect_eq "$name, command providers: no warning" "$err" ""
  expect_eq "$name, command providers: the report" \
    "$(json_value "$work/out" 'doc["transcript"]["messages"][-1]["content"]' 2>&1)" "created hello.txt"
  expect_eq "$name, command providers: nothing made or left behind" "$(tree)" "$before"
done

# The runner's own folder: its private folder is made there, and the run
# completes.
name="the runner's own folder"
run_with_tmpdir "$with_tavrin" "$tmps/own"
expect_eq "$name, a tavrin worker: exit code" "$rc" 0
expect_eq "$name, a tavrin worker: no warning" "$err" ""
expect_eq "$name, a tavrin worker: the worker and the supervisor were asked" "$(ls "$with_tavrin/calls" | wc -l)" 2
expect_eq "$name, a tavrin worker: its private folder" "$(stat -c '%U %a' "$tmps/own/quorvel-$uid" 2>&1)" \
  "$(id -un) 700"
run_with_tmpdir "$command_only" "$tmps/own"
expect_eq "$name, command providers: exit code" "$rc" 0
expect_eq "$name, command providers: the report" \
  "$(json_value "$work/out" 'doc["transcript"]["messages"][-1]["content"]' 2>&1)" "created hello.txt"

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
echo "odd TMPDIRs: all checks passed"
