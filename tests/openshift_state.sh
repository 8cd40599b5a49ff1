#!/usr/bin/env bash
# quorvel's state folders as OpenShift runs a container: an arbitrary uid
# that has no account, of group 0, in an image whose folders are group 0's
# and `chmod g=u`. The run, its watch and the judge side work, also once
# quorvel's own folders were made 0770 (they lose group 0's write again);
# the judge side has its defaults in a private folder of the run's own,
# since another uid of group 0 could rename the folders on the way to the
# state folder's and put a file of theirs where the judges look.
# Another uid of group 0 that puts a forged announcement into such a folder
# forges nothing: the folder is refused. Files made group 0's to write by
# `chmod -R g=u` may have been changed: their folders are refused until the
# user takes that write away. In an image whose folders belong to its build
# user the state folder is not the arbitrary uid's at all. Where the judge
# side cannot use its state folder, the run goes on with the judge-side
# defaults in a private folder of its own, which goes at its end. Only root
# can act as such a uid.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work OPENSHIFT_STATE
. "$(dirname "$0")/lib/state_runs.sh"

if [[ $(id -u) != 0 ]]; then
  echo "skipped \"OpenShift\": only root can act as an arbitrary uid of group 0"
else
  # An arbitrary uid that has no account, of group 0, in an image whose
  # folders are group 0's and `chmod g=u`; and another such uid.
  os_uid=$(free_id passwd 123456)
  intruder_uid=$(free_id passwd $((os_uid + 1)))
  as=(setpriv --reuid="$os_uid" --regid=0 --clear-groups --)
  os=$work/openshift
  mkdir -p "$os/home/.local/state" "$os/xdg" "$os/judge"
  tavrin_judge_side "$os/judge"
  note_defaults "$os/judge"
  # How the warning names group 0, and why the judge side does not hand on
  # a file below a folder of group 0's: every uid of group 0 may rename what
  # those folders hold, and they are root's, so the user cannot change them.
  group0=$(getent group 0 | cut -d: -f1)
  moved() {
    echo "quorvel: warning — $1 may be written by group \`${group0:-0}\` (mode 0775), so the judges get their read-only defaults from a folder made for this run; a state folder (\`LOCALAPPDATA\` or \`XDG_STATE_HOME\`) on a way that only you and root can change keeps them there"
  }

  # as_openshift DIR ARGS...: `quorvel ARGS` in DIR as the arbitrary uid,
  # with `os_env`; sets rc and err, its output in $work/out.
  as_openshift() {
    local dir=$1
    shift
    rm -rf "$work"/calls/* "$os/judge/calls"/*
    rc=0
    (cd "$dir" && "${os_env[@]}" timeout 120 "${as[@]}" "$QUORVEL" "$@") >"$work/out" 2>"$work/err" </dev/null ||
      rc=$?
    err=$(cat "$work/err")
  }

  while IFS='|' read -r name xdg states way; do
    chgrp -R 0 "$os"
    chmod -R g=u "$os"
    os_env=("${clean_env[@]}" HOME="$os/home")
    [[ -n $xdg ]] && os_env+=(XDG_STATE_HOME="$xdg")
    row="OpenShift, $name"

    # A watch waits for the run, which it then follows.
    (cd "$work/project" && exec "${os_env[@]}" "${as[@]}" "$QUORVEL" watch --format json) >"$work/wout" \
      2>"$work/werr" </dev/null &
    watch_pid=$!
    wait_for "$row: the watch holds its folder" holds_open "$watch_pid" "$states/$journal"
    as_openshift "$work/project" run --format json
    expect_eq "$row: run exit code" "$rc" 0
    expect_eq "$row: run warnings" "$err" ""
    await_end "$row: the watch" "$watch_pid"
    expect_eq "$row: watch exit code" "$rc" 0
    expect_eq "$row: watch warnings" "$(cat "$work/werr")" ""
    expect_eq "$row: the watch shows the run" "$(last_content "$work/wout")" "All tests pass."

    # Group 0 may rename what the folders on the way hold (`chmod g=u`):
    # the judges, who find the defaults by name, are handed a file of the
    # run's own instead.
    as_openshift "$os/judge" run --format json
    expect_defaults_moved "$row, judge side" "$os/judge" "$(moved "$way")"
    expect_eq "$row, judge side: one warning" "$(wc -l <"$work/err")" 1

    # What follows does not depend on where the state folder is.
    [[ -n $xdg ]] && continue

    # quorvel's own folders made group 0's to write too (0770, as a
    # `chmod g=u` over folders leaves them): used, and the user's alone again.
    find "$states/quorvel" "$states/tavrin" -type d -exec chmod g=u {} +
    expect_eq "$row: quorvel's folders after chmod g=u" "$(stat -c %a "$states/quorvel" "$states/$journal")" \
      "$(printf '770\n770')"
    as_openshift "$work/project" run --format json
    expect_eq "$row, folders of group 0: run exit code" "$rc" 0
    expect_eq "$row, folders of group 0: run warnings" "$err" ""
    expect_eq "$row, folders of group 0: the session resumes" "$(grep -c "^$thread\$" "$work/calls/codex.1")" 1
    expect_eq "$row, folders of group 0: the run's are no longer so" \
      "$(cd "$states" && stat -c %a quorvel quorvel/watch "$journal" tavrin tavrin/sessions "$sessions" | sort -u)" 750

    # Another uid of group 0 puts a forged announcement of the session in
    # the journal's folder while group 0 may write it.
    find "$states/quorvel" -type d -exec chmod g=u {} +
    setpriv --reuid="$intruder_uid" --regid=0 --clear-groups sh -c '
      printf "{\"session\":\"quorvel\",\"queue\":\"%s-forged\"}" "$2" >"$1/.forged" && mv "$1/.forged" "$1/$3" &&
      printf "%s\n" "$4" >"$1/$2-forged.jsonl"' sh "$states/$journal" "$queue" "$announcement" "$forged_result"
    as_openshift "$work/project" watch --format json
    expect_eq "$row, planted: watch exit code" "$rc" 2
    expect_eq "$row, planted: the watch shows nothing" "$(cat "$work/out")" ""
    expect_in "$row, planted: the watch says why" "$err" \
      "cannot create $states/$journal: $states/$journal was writable by its group (mode 0770) and holds an entry of uid $intruder_uid"

    # `chmod -R g=u` makes quorvel's files group 0's to write as well: any
    # of them may have been changed, so their folders are refused, also once
    # group 0 may no longer write them, until the user takes that write away.
    # Here the judge-side defaults, as a run whose way to them was private
    # left them.
    "${as[@]}" sh -c 'umask 077 && printf "mode = \"read-only\"\n" >"$1"' sh "$states/quorvel/judge-defaults-v1.toml"
    chmod -R g=u "$os"
    as_openshift "$work/project" watch --format json
    expect_eq "$row, files of group 0: watch exit code" "$rc" 2
    expect_in "$row, files of group 0: the watch says why" "$err" \
      "cannot create $states/$journal: $states/quorvel was writable by its group (mode 0770) and holds a file its group or others may write (mode 0660)"
    as_openshift "$os/judge" run --format json
    expect_run_defaults "$row, files of group 0, judge side" "$os/judge" "$states/quorvel/judge-defaults-v1.toml" \
      "$states/quorvel holds a file its group or others may write (mode 0660)"
    # Made private again, the folder is used, and only the way to it keeps
    # the defaults from being handed on from there.
    chmod -R g-w "$states/quorvel"
    as_openshift "$os/judge" run --format json
    expect_defaults_moved "$row, files of group 0 made private again, judge side" "$os/judge" "$(moved "$way")"
  done <<ROWS
XDG_STATE_HOME set|$os/xdg|$os/xdg|\`$os\` and \`$os/xdg\`
XDG_STATE_HOME unset||$os/home/.local/state|\`$os\`, \`$os/home\`, \`$os/home/.local\` and \`$os/home/.local/state\`
ROWS

  # An image whose folders belong to the user who built it (uid 1001 in
  # many images), group 0's to write: `chown -R 1001:0` and `chmod -R g=u`.
  # (Its home lies in a folder of the same user's: in a folder of
  # another's that group 0 may write, it would be refused as planted.)
  # That state folder is not the arbitrary uid's to keep state in: the run
  # goes on unpublished, and the judge side with its defaults in a folder of
  # the run's own.
  build_uid=$(free_id passwd 1001)
  while [[ $build_uid == "$os_uid" || $build_uid == "$intruder_uid" ]]; do build_uid=$(free_id passwd $((build_uid + 1))); done
  rm -rf "$os/home/.local/state" "$os/xdg"
  mkdir -p "$os/home/.local/state"
  chown -R "$build_uid:0" "$os/home"
  chown "$build_uid:0" "$os"
  chmod -R g=u "$os"
  os_env=("${clean_env[@]}" HOME="$os/home")
  states=$os/home/.local/state
  row="OpenShift, an image of its build user"
  as_openshift "$os/judge" run --format json
  expect_run_defaults "$row, judge side" "$os/judge" "$states/quorvel/judge-defaults-v1.toml" \
    "$states is owned by uid $build_uid, not by you or root"
  expect_in "$row, judge side: unpublished" "$err" \
    "$states is owned by uid $build_uid, not by you or root; \`quorvel watch\` will not see this run"
  expect_eq "$row, judge side: two warnings" "$(wc -l <"$work/err")" 2
  expect_eq "$row, judge side: the report" "$(json_value "$work/out" 'doc["transcript"]["messages"][-1]["content"]')" \
    "created hello.txt"
  expect_eq "$row: the state folder untouched" "$(find "$states" -mindepth 1)" ""
  as=()
fi

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
